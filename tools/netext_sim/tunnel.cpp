/*
 * Shows or changes the simulated connection record of one saved configuration. The arguments are
 * parsed completely before any state is opened, and yield a Change that is empty when the record
 * is only to be shown. The same answer function then runs in a transaction or a plain reading: it
 * picks the configuration, applies the change if there is one, reconciles the provider and returns
 * the record.
 */
#include <cstdint>
#include <functional>

#include "build_settings.h"
#include "command.h"

namespace netext_sim {

namespace {

using Change = std::function<void(sim::ConnectionRecord&)>;

Change parsed(const Arguments& arguments)
{
    if (arguments.empty()) return {};
    const std::string& action = arguments[0];
    if (action == "script") {
        if (arguments.size() < 2) throw BadCall{"tunnel script needs at least one status"};
        std::vector<int> script;
        // Starts after the action word, so "script 1 3" stores {1, 3}.
        for (size_t i = 1; i < arguments.size(); ++i) {
            std::int64_t value = integer(arguments[i], "N");
            // Checked while still 64 bits wide: 2147483647 passes, 2147483648 is refused instead
            // of changing value in the cast.
            if (value < INT32_MIN || value > INT32_MAX) throw BadCall{"N is out of range: " + arguments[i]};
            script.push_back(static_cast<int>(value));
        }
        return [script](sim::ConnectionRecord& record) { record.script = script; };
    }
    if (action == "live") {
        arguments.expectCount(1, "tunnel live");
        return [](sim::ConnectionRecord& record) { record.script.clear(); };
    }
    if (action == "disconnect-error") {
        std::optional<platform::SystemError> error;
        // The count includes the action word, so 4 means all three parts are given. With "none"
        // the error stays empty, and storing it clears an earlier one.
        if (arguments.size() == 4)
            error = systemError(arguments, 1);
        else if (arguments.size() != 2 || arguments[1] != "none")
            throw BadCall{"tunnel disconnect-error needs DOMAIN CODE DESCRIPTION or none"};
        return [error](sim::ConnectionRecord& record) { record.disconnectError = error; };
    }
    throw BadCall{"unknown tunnel command: " + action};
}

}  // namespace

json::Value tunnel(Arguments arguments)
{
    // Taken out before parsing, which goes by position and count.
    auto profile = arguments.takeOption("--profile");
    Change change = parsed(arguments);
    auto answer = [&](sim::State& state) {
        const auto& stored = state.preferences();
        if (!stored) throw unreadableStore(state.root());
        if (!profile) {
            if (auto* found = stored->firstTunnelProviderFor(build_settings::packetTunnelBundleIdentifier))
                profile = found->identifier;
            else
                throw Failure{"no saved configuration of the Packet Tunnel; give --profile ID"};
        } else if (!stored->find(*profile)) {
            throw Failure{"no saved configuration has the identifier \"" + *profile + "\""};
        }
        sim::TunnelState& tunnel = state.tunnel();
        // Uses connection to get a record to change, while showing goes through find, and a
        // configuration without a record is shown as a default one.
        if (change) change(tunnel.connection(*profile));
        tunnel.reconcileProvider();
        const sim::ConnectionRecord* found = tunnel.find(*profile);
        return (found ? *found : sim::ConnectionRecord{}).shown();
    };
    return change ? inTransaction(answer) : inReading(answer);
}

}  // namespace netext_sim
