#include "platform/app_group_container.h"
#include "platform/sim/host/directory_tree.h"
#include "platform/sim/state/sim_root.h"
#include "platform/sim/state/state_unavailable.h"

namespace platform::files {

std::optional<std::string> containerForAppGroup(const std::string& appGroupIdentifier)
{
    std::optional<sim::Root> root;
    try {
        root = sim::existingRoot();
    } catch (const sim::StateUnavailable&) {
        return std::nullopt;  // a root that must not be used holds no container either
    }
    const std::string container = sim::names::groupContainer(appGroupIdentifier);
    if (!root || !sim::isDirectoryBelow(root->fd(), container)) return std::nullopt;
    // Through the root's descriptor, which this process keeps open: whatever is swapped in at the
    // root's path afterwards, the caller reads the container of the root that was checked.
    return "/proc/self/fd/" + std::to_string(root->fd()) + "/" + container;
}

}  // namespace platform::files
