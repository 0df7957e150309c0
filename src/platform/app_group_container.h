#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace platform::files {

// The whole regular file at `relative` in the directory the system assigns to the app group, or
// none when there is no container, no such file, or anything that files::readWholeFile refuses
// (`limit` included). Each backend has its own container; the rest of files.h is the same on
// every host.
std::optional<std::string> readAppGroupFile(const std::string& appGroupIdentifier, const std::string& relative,
                                            std::size_t limit);

}  // namespace platform::files
