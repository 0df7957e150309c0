#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>

namespace platform::files {

bool fileExists(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

std::optional<std::string> readToEnd(int fd, std::size_t sizeHint, std::size_t limit)
{
    // One byte beyond the limit tells a file that is too large from one that just fits.
    const std::size_t ceiling = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
    // One byte more than the size, so a file that stays as it is fills no buffer and needs no copy.
    std::size_t capacity = sizeHint > 0 ? sizeHint + 1 : 4096;
    std::string data(std::min(capacity, ceiling), '\0');
    std::size_t have = 0;
    for (;;) {
        if (have == data.size()) {
            if (have >= ceiling) break;
            data.resize(data.size() > ceiling / 2 ? ceiling : data.size() * 2);
        }
        // A short read is not the end: one read call returns at most about 2 GiB.
        const std::size_t asked = data.size() - have;
        ssize_t got = ::read(fd, data.data() + have, asked);
        if (got > 0) {
            have += static_cast<std::size_t>(got);
            // A regular file that gave exactly its size when asked for one byte more ended there:
            // a read only to be told so costs a system call per file. Any other count reads on.
            if (have == sizeHint && static_cast<std::size_t>(got) < asked) break;
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            return std::nullopt;
        }
    }
    if (have > limit) return std::nullopt;
    data.resize(have);
    return data;
}

std::optional<std::string> readWholeFile(const std::string& path, std::size_t limit)
{
    // Non-blocking, or opening a FIFO would wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info;
    std::optional<std::string> data;
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && static_cast<std::uintmax_t>(info.st_size) <= limit)
        data = readToEnd(fd, static_cast<std::size_t>(info.st_size), limit);
    ::close(fd);
    return data;
}

std::string absoluteResolvedPath(const std::string& path)
{
    std::string absolute = path;
    if (path.empty() || path[0] != '/') {
        char cwd[PATH_MAX];
        if (::getcwd(cwd, sizeof cwd)) absolute = appendingPathComponent(cwd, path);
    }
    char resolved[PATH_MAX];
    if (::realpath(absolute.c_str(), resolved)) return resolved;
    return absolute;
}

std::string bundleRootOf(const std::string& programPath)
{
    // No path is no bundle, never the working directory's.
    if (programPath.empty()) return "";
    std::string root = absoluteResolvedPath(programPath);
    for (int i = 0; i < 3; ++i) root = deletingLastPathComponent(root);
    return root;
}

std::string appendingPathComponent(const std::string& path, const std::string& component)
{
    if (path.empty()) return component;
    if (path.back() == '/') return path + component;
    return path + "/" + component;
}

std::string deletingLastPathComponent(const std::string& path)
{
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    auto slash = trimmed.find_last_of('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return trimmed.substr(0, slash);
}

}  // namespace platform::files
