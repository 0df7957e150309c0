#include <filesystem>

#include "build_settings.h"
#include "command.h"
#include "platform/sim/host/directory_tree.h"
#include "platform/sim/state/sim_root.h"
#include "platform/sim/state/sim_state.h"

namespace netext_sim {

namespace fs = std::filesystem;

json::Value container(Arguments arguments)
{
    if (!arguments.empty() && arguments[0] != "create" && arguments[0] != "remove")
        throw BadCall{"unknown container command: " + arguments[0]};
    if (!arguments.empty()) arguments.expectCount(1, "container " + arguments[0]);
    sim::LockedRoot locked;
    std::string path = sim::groupContainerPath(locked.root(), build_settings::appGroupIdentifier);
    if (!arguments.empty() && arguments[0] == "create") sim::makeDirectories(path, 0700);
    if (!arguments.empty() && arguments[0] == "remove") sim::removeTree(path);
    return {{"path", sim::displayPath(path)}, {"exists", fs::is_directory(path)}};
}

}  // namespace netext_sim
