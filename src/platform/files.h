#pragma once

#include <optional>
#include <string>

namespace platform::files {

// Whether anything (a file or a directory) exists at the path.
bool fileExists(const std::string& path);

// The whole content of a regular file, or none for any problem.
std::optional<std::string> readWholeFile(const std::string& path);

// The path made absolute against the current directory, with symbolic links resolved where the
// path exists.
std::string absoluteResolvedPath(const std::string& path);

std::string appendingPathComponent(const std::string& path, const std::string& component);
std::string deletingLastPathComponent(const std::string& path);

}  // namespace platform::files
