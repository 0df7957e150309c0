#pragma once

#include <sys/types.h>

#include <string>

// Whole directory trees, for the simulated extension service's copy of an extension bundle.
// Failures throw std::system_error naming the path.
namespace sim {

bool isDirectory(const std::string& path);

// Creates the directory and its missing parents with the mode; existing ones stay as they are.
void makeDirectories(const std::string& path, mode_t mode = 0755);

// Copies the tree at `from` to `to`, which must not exist yet: directories and regular files with
// their permission bits, symbolic links as links. Anything else in the tree is refused.
void copyTree(const std::string& from, const std::string& to);

// Removes the tree, never following a link out of it. Nothing there is not an error.
void removeTree(const std::string& path);

}  // namespace sim
