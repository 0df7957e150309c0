#pragma once

#include <optional>
#include <string>

// The stand-in provider's three logs of its own lifecycle: "tun", "access" and "error". They hold
// events only, never the contents of the runtime configuration.
namespace provider_logs {

// The directory `name` in the root, made when missing.
void setDirectory(int root, const char* name);
void append(const std::string& type, const std::string& line);
// None for an unknown type or a log that cannot be read.
std::optional<std::string> read(const std::string& type);
bool clear(const std::string& type);

}  // namespace provider_logs
