/*
 * Reports the app group container's path and whether it exists, after creating or removing it when
 * asked.
 */
#include "build_settings.h"
#include "command.h"
#include "platform/sim/host/directory_tree.h"

namespace netext_sim {

json::Value container(Arguments arguments)
{
    if (!arguments.empty() && arguments[0] != "create" && arguments[0] != "remove")
        throw BadCall{"unknown container command: " + arguments[0]};
    if (!arguments.empty()) arguments.expectCount(1, "container " + arguments[0]);
    const std::string action = arguments.empty() ? "" : arguments[0];
    // Serves all three forms: with an empty action neither branch runs. Existence is looked up
    // after the change, not assumed from the action.
    auto answer = [&](sim::State& state) -> json::Value {
        const sim::Root& root = state.root();
        const std::string name = sim::names::groupContainer(build_settings::appGroupIdentifier);
        if (action == "create") sim::makeDirectories(root.fd(), name, 0700, root.shown());
        if (action == "remove") sim::removeTree(root.fd(), name, root.shown());
        return {{"path", root.shown(name)}, {"exists", sim::isDirectoryBelow(root.fd(), name)}};
    };
    // Only create and remove need the transaction; the bare query stays off the lock.
    return action.empty() ? inReading(answer) : inTransaction(answer);
}

}  // namespace netext_sim
