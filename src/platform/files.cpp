#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace platform::files {

bool fileExists(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

std::optional<std::string> readWholeFile(const std::string& path)
{
    // Non-blocking, or opening a FIFO would wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    // O_NONBLOCK means nothing to a regular file. One byte more than its size: a short read is the
    // end, so a file that stays as it is takes one read. Files under /proc report no size at all.
    std::string data(info.st_size > 0 ? static_cast<size_t>(info.st_size) + 1 : 4096, '\0');
    size_t have = 0;
    for (;;) {
        ssize_t got = ::read(fd, data.data() + have, data.size() - have);
        if (got > 0) {
            have += static_cast<size_t>(got);
            if (have < data.size()) break;
            data.resize(data.size() * 2);
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    data.resize(have);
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
