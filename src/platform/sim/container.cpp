#include "platform/app_group_container.h"
#include "platform/sim/host/descriptor.h"
#include "platform/sim/state/sim_root.h"
#include "platform/sim/state/state_unavailable.h"

namespace platform::files {

std::optional<std::string> readAppGroupFile(const std::string& appGroupIdentifier, const std::string& relative,
                                            std::size_t limit)
{
    std::optional<sim::Root> root;
    try {
        root = sim::existingRoot();
    } catch (const sim::StateUnavailable&) {
        return std::nullopt;  // a root that must not be used holds no container either
    }
    if (!root) return std::nullopt;
    // Through the root that was checked, and no link on the way: the container is the
    // provider's to write, and what it holds must not lead the caller anywhere else.
    return sim::readFileBelow(root->fd(), sim::names::groupContainer(appGroupIdentifier) + "/" + relative, limit);
}

}  // namespace platform::files
