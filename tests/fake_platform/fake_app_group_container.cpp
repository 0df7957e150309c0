#include "fake_platform/fake_tunnel.h"
#include "platform/app_group_container.h"

namespace {

std::optional<std::string>& containerPath()
{
    static std::optional<std::string> path;
    return path;
}

}  // namespace

namespace platform::files {

std::optional<std::string> containerForAppGroup(const std::string&) { return containerPath(); }

}  // namespace platform::files

void fake::setAppGroupContainer(std::optional<std::string> path) { containerPath() = std::move(path); }
