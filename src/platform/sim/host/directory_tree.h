#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "platform/sim/host/descriptor.h"

// Whole directory trees below a directory opened once, such as the extension service's copy of a
// bundle. Every step goes through a descriptor, never following a link. `shown` is the opened
// directory's path, for messages only. Failures throw std::system_error naming the path.
namespace sim {

bool isDirectoryBelow(int directory, const std::string& relative);

// Creates the directory and its missing parents with exactly the mode, whatever the umask;
// existing ones stay as they are, and a link on the way is refused. Returns the directory, open.
Descriptor makeDirectories(int directory, const std::string& relative, mode_t mode, const std::string& shown);

// What a copy or a check is shown of each entry of a tree, the top included: the fstat of the
// descriptor it is read through (the lstat of a link). It throws to refuse the entry.
using EntryCheck = std::function<void(const struct stat& info, const std::string& shownPath)>;

// Copies the open directory `from` to `name` in `into`, which must not exist yet, owner-only
// whatever the source and the umask allow: directories 0700, regular files 0600 (0700 when the
// source is executable), symbolic links as links. Anything else in the tree is refused. Each entry
// passes `check` first, so what is copied is what was checked.
void copyTree(int from, const std::string& shownFrom, int into, const std::string& name, const std::string& shown,
              const EntryCheck& check = {});

// Shows `check` every entry of the tree, as copyTree would, copying nothing.
void checkTree(int from, const std::string& shownFrom, const EntryCheck& check);

// Removes the tree at the relative path, never following a link out of it. Nothing there is not
// an error.
void removeTree(int directory, const std::string& relative, const std::string& shown);

}  // namespace sim
