#include <sys/stat.h>

#include "platform/app_group_container.h"
#include "platform/sim/state/sim_root.h"

namespace platform::files {

std::optional<std::string> containerForAppGroup(const std::string& appGroupIdentifier)
{
    std::string path = sim::groupContainerPath(sim::rootPath(), appGroupIdentifier);
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
    return path;
}

}  // namespace platform::files
