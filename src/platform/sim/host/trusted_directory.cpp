#include "platform/sim/host/trusted_directory.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

namespace sim {

namespace {

// The longest existing prefix of the path with its links resolved, and the rest as it is: a link
// among the ancestors is followed once, here, and the walk below then takes none.
std::string resolvedAncestors(const std::string& path)
{
    std::string existing = path;
    std::string rest;
    for (;;) {
        char resolved[PATH_MAX];
        if (::realpath(existing.c_str(), resolved)) {
            std::string whole = resolved;
            if (!rest.empty()) whole += (whole == "/" ? "" : "/") + rest;
            return whole;
        }
        if (errno != ENOENT || existing == "/") return path;
        auto slash = existing.find_last_of('/');
        std::string last = existing.substr(slash + 1);
        rest = rest.empty() ? last : last + "/" + rest;
        existing = slash == 0 ? "/" : existing.substr(0, slash);
    }
}

void check(int fd, const std::string& shown)
{
    struct stat info;
    if (::fstat(fd, &info) != 0) throw WalkRefused(WalkRefused::Kind::cannotExamine, shown, errno);
    if (auto problem = untrustedBecause(info)) throw WalkRefused(WalkRefused::Kind::untrusted, shown, 0, *problem);
}

// Tells a link or a file in the way from a directory that could not be opened.
[[noreturn]] void refuseOpening(int directory, const std::string& name, const std::string& shown, int error)
{
    if (error == ENOENT) throw WalkRefused(WalkRefused::Kind::missing, shown, error);
    if (error == ENOTDIR || error == ELOOP) {
        struct stat info;
        bool link = ::fstatat(directory, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
        throw WalkRefused(link ? WalkRefused::Kind::link : WalkRefused::Kind::notDirectory, shown, ENOTDIR);
    }
    throw WalkRefused(WalkRefused::Kind::cannotExamine, shown, error);
}

}  // namespace

uid_t callerUser()
{
    // The kernel hands every program it starts its effective user with its arguments, which costs
    // no system call to read.
    static const uid_t user = [] {
        errno = 0;
        const unsigned long given = ::getauxval(AT_EUID);
        return errno == 0 ? static_cast<uid_t>(given) : ::geteuid();
    }();
    return user;
}

std::optional<Untrusted> untrustedBecause(const struct stat& info)
{
    if (info.st_uid != callerUser() && info.st_uid != 0) return Untrusted::foreignOwner;
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) && !(S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX)))
        return Untrusted::writableByOthers;
    return std::nullopt;
}

const char* describe(Untrusted problem)
{
    return problem == Untrusted::foreignOwner ? "owned by another user" : "writable by group or others";
}

Descriptor openTrustedChild(int directory, const std::string& name, int flags, const std::string& shown)
{
    Descriptor child(::openat(directory, name.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) refuseOpening(directory, name, shown, errno);
    check(child.get(), shown);
    return child;
}

namespace {

// A link met on the way by a walk that resolved none first.
struct LinkOnTheWay {};

// The absolute path with single slashes, or empty when it is not absolute or names a `.` or `..`:
// only such a path can be walked as given, resolving nothing first.
std::string plainAbsolute(const std::string& path)
{
    if (path.empty() || path[0] != '/') return "";
    std::string plain;
    for (std::size_t start = 0; start < path.size();) {
        while (start < path.size() && path[start] == '/') ++start;
        std::size_t end = std::min(path.find('/', start), path.size());
        if (start == end) break;
        std::string_view name(path.data() + start, end - start);
        if (name == "." || name == "..") return "";
        plain += '/';
        plain += name;
        start = end;
    }
    return plain.empty() ? "/" : plain;
}

TrustedDirectory walk(std::string path, bool create, bool resolved)
{
    // `/` is this process's root, which no other process can swap: checked and passed by its path,
    // it needs no descriptor of its own.
    struct stat top;
    if (::stat("/", &top) != 0) throw WalkRefused(WalkRefused::Kind::cannotExamine, "/", errno);
    if (auto problem = untrustedBecause(top)) throw WalkRefused(WalkRefused::Kind::untrusted, "/", 0, *problem);
    TrustedDirectory opened{Descriptor(), std::move(path)};
    if (opened.path == "/") {
        opened.fd = Descriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!opened.fd) throw WalkRefused(WalkRefused::Kind::cannotExamine, "/", errno);
        return opened;
    }
    const std::string& whole = opened.path;
    std::string walked = "/";
    std::size_t start = 0;
    for (;;) {
        while (start < whole.size() && whole[start] == '/') ++start;
        if (start >= whole.size()) return opened;
        std::size_t end = std::min(whole.find('/', start), whole.size());
        // The first step goes from `/` by its path, the others from the directory before.
        const std::string name = opened.fd ? whole.substr(start, end - start) : whole.substr(0, end);
        start = end;
        walked += (walked == "/" ? "" : "/") + (opened.fd ? name : name.substr(1));
        const int at = opened.fd ? opened.fd.get() : AT_FDCWD;
        Descriptor next(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next && errno == ENOENT && create) {
            // As a user's own directories would be; whoever made it first, it is checked below.
            if (::mkdirat(at, name.c_str(), 0755) != 0 && errno != EEXIST)
                throw WalkRefused(WalkRefused::Kind::cannotCreate, walked, errno);
            next = Descriptor(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat info;
            if (next && ::fstat(next.get(), &info) == 0 && info.st_uid == callerUser()) ::fchmod(next.get(), 0755);
        }
        if (!next) {
            const int error = errno;
            try {
                refuseOpening(at, name, walked, error);
            } catch (const WalkRefused& refused) {
                if (refused.kind == WalkRefused::Kind::link && !resolved) throw LinkOnTheWay{};
                throw;
            }
        }
        check(next.get(), walked);
        opened.fd = std::move(next);
    }
}

}  // namespace

TrustedDirectory openTrustedDirectory(const std::string& given, bool create)
{
    // Resolving the links first costs a system call per directory. A plain path is walked as given,
    // and only a link met on the way has it resolved, once, and walked again from `/`: a link then
    // stops that walk, as one that appears during it would.
    std::string plain = plainAbsolute(given);
    if (!plain.empty()) {
        try {
            return walk(std::move(plain), create, false);
        } catch (const LinkOnTheWay&) {
            // Not a failure: the walk below takes the path with its links resolved.
        }
    }
    return walk(resolvedAncestors(given), create, true);
}

}  // namespace sim
