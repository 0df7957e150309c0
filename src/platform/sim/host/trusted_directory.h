#pragma once

#include <sys/stat.h>

#include <exception>
#include <optional>
#include <string>

#include "platform/sim/host/descriptor.h"

// What another local user could change. Anything the system keeps or runs must stand where only
// the caller or root can change it: a directory that someone else can write makes everything below
// it theirs.
namespace sim {

// Why someone else could change a file or directory: its owner is neither the caller nor root, or
// group or others may write it. A sticky directory of the caller's or root's is fine: others may
// add names there (as in /tmp), never take the caller's.
enum class Untrusted { foreignOwner, writableByOthers };
// The caller's effective user, as the kernel gave it when the program started: nothing in these
// programs changes it, and a walk checks it at every directory.
uid_t callerUser();
std::optional<Untrusted> untrustedBecause(const struct stat& info);
// "owned by another user", "writable by group or others".
const char* describe(Untrusted problem);

// Why a walk to a directory stopped; `path` is the directory it is about, as given.
class WalkRefused : public std::exception {
public:
    enum class Kind { missing, notDirectory, link, untrusted, cannotExamine, cannotCreate };
    WalkRefused(Kind kind, std::string path, int error = 0, Untrusted problem = Untrusted::foreignOwner)
        : kind(kind), path(std::move(path)), error(error), problem(problem)
    {
    }
    const char* what() const noexcept override { return "the path is not one to trust"; }

    Kind kind;
    std::string path;
    int error;          // for cannotExamine and cannotCreate
    Untrusted problem;  // for untrusted
};

struct TrustedDirectory {
    Descriptor fd;
    // The absolute path with the links among its ancestors resolved.
    std::string path;
};

// Opens the directory at the absolute path from `/` down, one directory at a time by descriptor and
// without following a link, and checks each one, `/` and the directory itself included, on its
// descriptor with untrustedBecause() (`/` by its path: it is the process's own root). A link among
// the ancestors is resolved once, when the walk meets it or the path has a `.` or `..`, and the
// walk starts again, so a link that appears during that walk stops it. With `create`, missing directories are made
// 0755 whatever the umask, each checked as it is made. The result is an O_PATH descriptor unless
// the directory was made here. Throws WalkRefused; nothing is made below a directory it refused.
TrustedDirectory openTrustedDirectory(const std::string& path, bool create);

// The same rule one step down: `name` in the open directory, opened with `flags` | O_DIRECTORY |
// O_NOFOLLOW | O_CLOEXEC and checked. `shown` is its path, for the refusal.
Descriptor openTrustedChild(int directory, const std::string& name, int flags, const std::string& shown);

}  // namespace sim
