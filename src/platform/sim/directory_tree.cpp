/*
 * Copies, creates and removes directory trees by path, with nftw doing the walking. copyTree and
 * removeTree fill a Walk and give it to walk, which publishes it in a thread-local pointer; the
 * callbacks take the two roots from there and leave their failure in it. A copy needs two passes:
 * one from the top down makes the entries, the next from the bottom up sets the directory modes.
 * The exception is thrown only after nftw has returned.
 */
#include "platform/sim/directory_tree.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

// The C library's walk instead of std::filesystem: that one brings the C++ locale machinery and its
// static initialisers into every start of the bridge, for an operation only installation needs.
namespace sim {

namespace {

[[noreturn]] void fail(int error, const std::string& what) { throw std::system_error(error, std::generic_category(), what); }

// The walk's callbacks take no context, so each thread's walk keeps its own here. A callback never
// throws through the C library: it records the failure and stops the walk.
struct Walk {
    std::string from;
    std::string to;
    int error = 0;
    std::string failedPath;
};
// Set only while walk is inside nftw; the callbacks use it without a null check, so they must not
// run outside a walk.
thread_local Walk* current = nullptr;

// Returns 1 because nftw ends on a nonzero result and hands it back to walk.
int stop(const char* path, int error)
{
    current->error = error;
    current->failedPath = path;
    return 1;
}

bool copyFileContent(const char* source, const std::string& target, mode_t mode)
{
    int in = ::open(source, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return false;
    // O_EXCL refuses a target that already exists, and 0600 keeps others out until the final mode
    // is set.
    int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        int saved = errno;
        ::close(in);
        errno = saved;
        return false;
    }
    std::vector<char> buffer(1 << 16);
    bool ok = true;
    for (;;) {
        ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        // A write may take less than it was given, so the rest is sent from where it stopped;
        // EINTR just tries again.
        for (ssize_t sent = 0; ok && sent < got;) {
            ssize_t wrote = ::write(out, buffer.data() + sent, static_cast<size_t>(got - sent));
            if (wrote < 0 && errno != EINTR) ok = false;
            if (wrote > 0) sent += wrote;
        }
        if (!ok) break;
    }
    // The mode is set once the content is in, so a read-only file can still be written.
    if (ok && ::fchmod(out, mode) != 0) ok = false;
    // The closes below may change errno, which copyEntry reads as the reason.
    int saved = errno;
    // A write error may surface only at close, so a failure here fails the copy too.
    if (::close(out) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    ::close(in);
    errno = saved;
    return ok;
}

int copyEntry(const char* path, const struct stat* info, int type, struct FTW*)
{
    // With from "/a" and to "/b", the path "/a/x/y" becomes "/b/x/y".
    std::string target = current->to + std::string(path).substr(current->from.size());
    const mode_t mode = info->st_mode & 07777;
    switch (type) {
    case FTW_D:
        // Owner access first, so the copy can fill the directory; its own mode follows once it is full.
        if (::mkdir(target.c_str(), mode | S_IRWXU) != 0) return stop(target.c_str(), errno);
        return 0;
    case FTW_F:
        // nftw also reports FIFOs, sockets and devices as FTW_F, so the mode has to tell.
        if (!S_ISREG(info->st_mode)) return stop(path, ENOTSUP);
        if (!copyFileContent(path, target, mode)) return stop(target.c_str(), errno);
        return 0;
    case FTW_SL: {
        // One byte more than lstat gave: a link of 5 bytes gets 6, and if readlink fills all 6,
        // the link has grown and may be cut short.
        std::vector<char> link(static_cast<size_t>(info->st_size) + 1);
        ssize_t length = ::readlink(path, link.data(), link.size());
        if (length < 0) return stop(path, errno);
        if (static_cast<size_t>(length) >= link.size()) return stop(path, ENAMETOOLONG);
        if (::symlink(std::string(link.data(), static_cast<size_t>(length)).c_str(), target.c_str()) != 0)
            return stop(target.c_str(), errno);
        return 0;
    }
    case FTW_DNR:
    case FTW_NS:
        return stop(path, EACCES);
    default:
        return stop(path, ENOTSUP);
    }
}

int restoreDirectoryMode(const char* path, const struct stat* info, int type, struct FTW*)
{
    // With FTW_DEPTH a directory comes as FTW_DP after its contents, so taking search or write
    // access from it no longer blocks the work below.
    if (type != FTW_DP) return 0;
    std::string target = current->to + std::string(path).substr(current->from.size());
    if (::chmod(target.c_str(), info->st_mode & 07777) != 0) return stop(target.c_str(), errno);
    return 0;
}

int removeEntry(const char* path, const struct stat*, int type, struct FTW*)
{
    if ((type == FTW_DP ? ::rmdir(path) : ::unlink(path)) != 0 && errno != ENOENT) return stop(path, errno);
    return 0;
}

void walk(Walk& state, const std::string& top, int (*visit)(const char*, const struct stat*, int, struct FTW*),
          int flags, const char* doing)
{
    current = &state;
    // FTW_PHYS reports links instead of following them; 16 bounds the directories nftw holds open
    // at once.
    int result = ::nftw(top.c_str(), visit, 16, flags | FTW_PHYS);
    current = nullptr;
    if (result == 0) return;
    // A recorded error came from a callback; without one nftw itself failed and errno has the
    // reason.
    if (state.error != 0) fail(state.error, std::string("cannot ") + doing + " " + state.failedPath);
    fail(errno, std::string("cannot ") + doing + " " + top);
}

}  // namespace

bool isDirectory(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void makeDirectories(const std::string& path, mode_t mode)
{
    // Starting at 1 skips a leading slash: "/a/b" gives "/a", then "/a/b", where slash is npos.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string part = path.substr(0, slash);
        if (!part.empty() && ::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) fail(errno, "cannot create " + part);
        if (slash == std::string::npos) break;
    }
    if (!isDirectory(path)) fail(ENOTDIR, "cannot create " + path);
}

void copyTree(const std::string& from, const std::string& to)
{
    Walk state;
    state.from = from;
    state.to = to;
    walk(state, from, copyEntry, 0, "copy");
    walk(state, from, restoreDirectoryMode, FTW_DEPTH, "copy");
}

void removeTree(const std::string& path)
{
    struct stat info;
    // lstat, so a dangling link at the path still counts as something to remove.
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return;
        fail(errno, "cannot remove " + path);
    }
    Walk state;
    walk(state, path, removeEntry, FTW_DEPTH, "remove");
}

}  // namespace sim
