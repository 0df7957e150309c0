/*
 * Serves app-group file reads from one directory that a test sets; until then, or after it is set
 * to nullopt, each read answers nullopt.
 */
#include "fake_platform/fake_tunnel.h"
#include "platform/app_group_container.h"
#include "platform/files.h"

namespace {

std::optional<std::string>& containerPath()
{
    // The path outlives a test, until the next set.
    static std::optional<std::string> path;
    return path;
}

}  // namespace

namespace platform::files {

std::optional<std::string> readAppGroupFile(const std::string&, const std::string& relative, std::size_t limit)
{
    if (!containerPath()) return std::nullopt;
    return readWholeFile(appendingPathComponent(*containerPath(), relative), limit);
}

}  // namespace platform::files

void fake::setAppGroupContainer(std::optional<std::string> path) { containerPath() = std::move(path); }
