#pragma once

#include <optional>
#include <string>

// The stand-in provider's three logs of its own lifecycle: "tun", "access" and "error". They hold
// events only, never the contents of the runtime configuration.
namespace provider_logs {

void setDirectory(const std::string& directory);
void append(const std::string& type, const std::string& line);
// None for an unknown type or a log that cannot be read.
std::optional<std::string> read(const std::string& type);
bool clear(const std::string& type);

}  // namespace provider_logs
