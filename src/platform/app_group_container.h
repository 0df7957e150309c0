#pragma once

#include <optional>
#include <string>

namespace platform::files {

// The directory the system assigns to the app group, or none when there is none. Each backend
// has its own answer; the rest of files.h is the same on every host.
std::optional<std::string> containerForAppGroup(const std::string& appGroupIdentifier);

}  // namespace platform::files
