#include "platform/sim/host/directory_tree.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/utf8.h"
#include "platform/write_all.h"

// The C library's walk instead of std::filesystem: that one brings the C++ locale machinery and its
// static initialisers into every start of the bridge, for an operation only installation needs.
namespace sim {

namespace {

// Paths are bytes; the message shows them decoded.
[[noreturn]] void fail(int error, const std::string& doing, const std::string& path)
{
    throw std::system_error(error, std::generic_category(), doing + " " + platform::utf8::decodeLossy(path));
}

// What the copy gets, whatever the source allowed: it lives below the private root.
constexpr mode_t directoryMode = 0700;
mode_t fileMode(mode_t source) { return (source & 0111) ? 0700 : 0600; }

// The walk's callbacks take no context, so each thread's walk keeps its own here. A callback never
// throws through the C library: it records the failure and stops the walk.
struct Walk {
    std::string from;
    std::string to;
    int error = 0;
    std::string failedPath;
};
thread_local Walk* current = nullptr;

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
        if (!platform::io::writeAll(out, std::string_view(buffer.data(), static_cast<size_t>(got)))) {
            ok = false;
            break;
        }
    }
    // Set, not left to the umask, which may have taken bits that the copy needs.
    if (ok && ::fchmod(out, mode) != 0) ok = false;
    int saved = errno;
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
    std::string target = current->to + std::string(path).substr(current->from.size());
    switch (type) {
    case FTW_D:
        if (::mkdir(target.c_str(), directoryMode) != 0) return stop(target.c_str(), errno);
        // The umask may have taken bits that the copy needs.
        if (::chmod(target.c_str(), directoryMode) != 0) return stop(target.c_str(), errno);
        return 0;
    case FTW_F:
        if (!S_ISREG(info->st_mode)) return stop(path, ENOTSUP);
        if (!copyFileContent(path, target, fileMode(info->st_mode))) return stop(target.c_str(), errno);
        return 0;
    case FTW_SL: {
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

int removeEntry(const char* path, const struct stat*, int type, struct FTW*)
{
    if ((type == FTW_DP ? ::rmdir(path) : ::unlink(path)) != 0 && errno != ENOENT) return stop(path, errno);
    return 0;
}

void walk(Walk& state, const std::string& top, int (*visit)(const char*, const struct stat*, int, struct FTW*),
          int flags, const char* doing)
{
    current = &state;
    int result = ::nftw(top.c_str(), visit, 16, flags | FTW_PHYS);
    current = nullptr;
    if (result == 0) return;
    if (state.error != 0) fail(state.error, std::string("cannot ") + doing, state.failedPath);
    fail(errno, std::string("cannot ") + doing, top);
}

}  // namespace

bool isDirectory(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void makeDirectories(const std::string& path, mode_t mode)
{
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string part = path.substr(0, slash);
        if (!part.empty()) {
            // Set, not left to the umask, for the directories made here; existing ones keep theirs.
            if (::mkdir(part.c_str(), mode) == 0) {
                if (::chmod(part.c_str(), mode) != 0) fail(errno, "cannot create", part);
            } else if (errno != EEXIST) {
                fail(errno, "cannot create", part);
            }
        }
        if (slash == std::string::npos) break;
    }
    if (!isDirectory(path)) fail(ENOTDIR, "cannot create", path);
}

void copyTree(const std::string& from, const std::string& to)
{
    Walk state;
    state.from = from;
    state.to = to;
    walk(state, from, copyEntry, 0, "copy");
}

void removeTree(const std::string& path)
{
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return;
        fail(errno, "cannot remove", path);
    }
    Walk state;
    walk(state, path, removeEntry, FTW_DEPTH, "remove");
}

}  // namespace sim
