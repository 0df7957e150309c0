#pragma once

#include <sys/types.h>

#include <string>

// Whole directory trees below the simulated root, such as the extension service's copy of a bundle.
// Failures throw std::system_error naming the path.
namespace sim {

bool isDirectory(const std::string& path);

// Creates the directory and its missing parents with exactly the mode, whatever the umask;
// existing ones stay as they are.
void makeDirectories(const std::string& path, mode_t mode = 0700);

// Copies the tree at `from` to `to`, which must not exist yet, owner-only whatever the source and
// the umask allow: directories 0700, regular files 0600 (0700 when the source is executable),
// symbolic links as links. Anything else in the tree is refused.
void copyTree(const std::string& from, const std::string& to);

// Removes the tree, never following a link out of it. Nothing there is not an error.
void removeTree(const std::string& path);

}  // namespace sim
