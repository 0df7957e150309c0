#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>

namespace platform::files {

// Whether anything (a file or a directory) exists at the path.
bool fileExists(const std::string& path);

// The whole content of a regular file, read to its end, or none for any problem. A file of more
// than `limit` bytes is a problem too: it is refused by its size, and since a size can lie (files
// under /proc report none), no more than limit + 1 bytes are ever read.
std::optional<std::string> readWholeFile(const std::string& path,
                                         std::size_t limit = std::numeric_limits<std::size_t>::max());

// The rest of an open file, read to its end as readWholeFile does; `sizeHint` is its size as far as
// the caller knows, for one buffer of the right size. A read that returns the hint's bytes when more
// were asked for ends it, so the hint must be the size fstat gave a regular file (or 0): a file
// that grew since is still read to its end, since its first read fills the buffer.
std::optional<std::string> readToEnd(int fd, std::size_t sizeHint,
                                     std::size_t limit = std::numeric_limits<std::size_t>::max());

// The path made absolute against the current directory, with symbolic links resolved where the
// path exists.
std::string absoluteResolvedPath(const std::string& path);

// The root of the app bundle that holds a program started by this path (process::programPath):
// the path made absolute and resolved, three components up, since the program sits at
// <root>/Contents/MacOS/<program>. Empty for an empty path.
std::string bundleRootOf(const std::string& programPath);

std::string appendingPathComponent(const std::string& path, const std::string& component);
std::string deletingLastPathComponent(const std::string& path);

}  // namespace platform::files
