#include <functional>

#include "command.h"
#include "platform/sim/extension_activation.h"

namespace netext_sim {

namespace {

using Change = std::function<void(sim::ExtensionService&)>;

Change parsed(const Arguments& arguments)
{
    if (arguments.empty()) return {};
    const std::string& action = arguments[0];
    if (action == "policy") {
        std::optional<sim::ActivationPolicy> policy;
        if (arguments.size() == 2) {
            if (auto kind = sim::ActivationPolicy::parseWord(arguments[1])) policy = sim::ActivationPolicy{*kind, {}};
        } else if (arguments.size() == 5 && arguments[1] == "fail") {
            policy = sim::ActivationPolicy{sim::PolicyKind::fail, systemError(arguments, 2)};
        }
        if (!policy) throw BadCall{"extension policy needs complete, approval, reboot or fail DOMAIN CODE DESCRIPTION"};
        return [policy = *policy](sim::ExtensionService& service) { service.policy = policy; };
    }
    throw BadCall{"unknown extension command: " + action};
}

// The service as shown, with its policy in the stored form.
json::Value view(const sim::ExtensionService& service, const sim::Root& root)
{
    json::Value shown = service.shown(root);
    shown["policy"] = service.write()["policy"];
    return shown;
}

}  // namespace

json::Value extension(Arguments arguments)
{
    if (!arguments.empty() && (arguments[0] == "approve" || arguments[0] == "deny")) {
        arguments.expectCount(1, "extension " + arguments[0]);
        // The system decides for the user: an approval activates the copy, with or without its bridge.
        sim::Decision decision = arguments[0] == "approve" ? sim::Decision::approve : sim::Decision::deny;
        sim::Root root = sim::ensuredRoot();
        if (!sim::decideWaitingRequest(root, decision)) throw Failure{"no activation request is pending"};
        return view(sim::readRecord<sim::ExtensionService>(root), root);
    }
    Change change = parsed(arguments);
    if (!change) {
        // Every call makes the root, as a user expects of any call; a read writes no state.
        sim::Root root = sim::ensuredRoot();
        return view(sim::readRecord<sim::ExtensionService>(root), root);
    }
    return inTransaction([&](sim::State& state) {
        change(state.extensions());
        return view(state.extensions(), state.root());
    });
}

}  // namespace netext_sim
