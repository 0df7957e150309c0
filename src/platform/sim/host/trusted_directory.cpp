#include "platform/sim/host/trusted_directory.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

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
    static const uid_t user = ::geteuid();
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

TrustedDirectory openTrustedDirectory(const std::string& given, bool create)
{
    TrustedDirectory opened{Descriptor(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), resolvedAncestors(given)};
    if (!opened.fd) throw WalkRefused(WalkRefused::Kind::cannotExamine, "/", errno);
    check(opened.fd.get(), "/");
    const std::string& path = opened.path;
    std::string walked = "/";
    std::size_t start = 0;
    for (;;) {
        while (start < path.size() && path[start] == '/') ++start;
        if (start >= path.size()) return opened;
        std::size_t end = std::min(path.find('/', start), path.size());
        const std::string name = path.substr(start, end - start);
        start = end;
        walked += (walked == "/" ? "" : "/") + name;
        const int at = opened.fd.get();
        Descriptor next(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next && errno == ENOENT && create) {
            // As a user's own directories would be; whoever made it first, it is checked below.
            if (::mkdirat(at, name.c_str(), 0755) != 0 && errno != EEXIST)
                throw WalkRefused(WalkRefused::Kind::cannotCreate, walked, errno);
            next = Descriptor(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat info;
            if (next && ::fstat(next.get(), &info) == 0 && info.st_uid == callerUser()) ::fchmod(next.get(), 0755);
        }
        if (!next) refuseOpening(at, name, walked, errno);
        check(next.get(), walked);
        opened.fd = std::move(next);
    }
}

}  // namespace sim
