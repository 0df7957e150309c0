#include <functional>

#include "command.h"
#include "platform/sim/sim_root.h"
#include "platform/sim/sim_state.h"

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
    if (action == "approve" || action == "deny") {
        arguments.expectCount(1, "extension " + action);
        sim::Decision decision = action == "approve" ? sim::Decision::approve : sim::Decision::deny;
        return [decision](sim::ExtensionService& service) {
            if (!service.decide(decision)) throw Failure{"no activation request is pending"};
        };
    }
    throw BadCall{"unknown extension command: " + action};
}

// The service as shown, with its policy in the stored form, and a decision that the waiting
// request has not taken yet.
json::Value view(const sim::ExtensionService& service, const std::string& root)
{
    json::Value shown = service.shown(root);
    json::Value stored = service.write();
    shown["policy"] = stored["policy"];
    if (shown["pending"].is_object() && stored["pending"]["decision"].is_string())
        shown["pending"]["decision"] = stored["pending"]["decision"];
    return shown;
}

}  // namespace

json::Value extension(Arguments arguments)
{
    Change change = parsed(arguments);
    std::string root = sim::rootPath();
    if (!change) {
        // Every call makes the root, as a user expects of any call; a read writes no file.
        sim::ensureRoot(root);
        return view(sim::readRecord<sim::ExtensionService>(root), root);
    }
    sim::LockedRoot locked(root);
    change(locked.extensions());
    locked.commit();
    return view(locked.extensions(), root);
}

}  // namespace netext_sim
