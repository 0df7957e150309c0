#include "platform/sim/host/descriptor.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/files.h"

namespace sim {

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept
{
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void Descriptor::reset()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

namespace {

// The names of a relative path, or false with errno set for a path that names nothing (empty) or
// a name that climbs out (".."): the rule of both ways of opening below a directory.
bool componentsOf(const std::string& relative, std::vector<std::string_view>& names)
{
    names.clear();
    std::size_t start = 0;
    for (;;) {
        while (start < relative.size() && relative[start] == '/') ++start;
        std::size_t slash = std::min(relative.find('/', start), relative.size());
        std::string_view name(relative.data() + start, slash - start);
        if (name.empty() || name == "..") {
            errno = name.empty() ? ENOENT : EACCES;
            return false;
        }
        names.push_back(name);
        start = slash;
        while (start < relative.size() && relative[start] == '/') ++start;
        if (start >= relative.size()) return true;
    }
}

}  // namespace

int openBelow(int directory, const std::string& relative, int flags, mode_t mode)
{
#ifdef SYS_openat2
    std::vector<std::string_view> names;
    if (!componentsOf(relative, names)) return -1;
    std::string joined;
    for (std::string_view name : names) {
        if (!joined.empty()) joined += '/';
        joined += name;
    }
    // One call for the whole path where the kernel has it, with every link refused on the way.
    struct open_how how = {};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.mode = flags & (O_CREAT | O_TMPFILE) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    long fd = ::syscall(SYS_openat2, directory, joined.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // Without openat2 (an older kernel, a filter that denies it), step by step; a link on the way
    // is refused there too, with the error a step gives it.
    if (errno != ENOSYS && errno != EPERM && errno != ELOOP) return -1;
#endif
    return openBelowStepwise(directory, relative, flags, mode);
}

int openBelowStepwise(int directory, const std::string& relative, int flags, mode_t mode)
{
    std::vector<std::string_view> names;
    if (!componentsOf(relative, names)) return -1;
    Descriptor step;
    int at = directory;
    for (std::size_t index = 0; index + 1 < names.size(); ++index) {
        const std::string name(names[index]);
        Descriptor next(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return -1;
        step = std::move(next);
        at = step.get();
    }
    return ::openat(at, std::string(names.back()).c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

int openDirectoryBelow(int directory, const std::string& relative)
{
    return openBelow(directory, relative, O_RDONLY | O_DIRECTORY);
}

std::optional<std::string> readFileBelow(int directory, const std::string& relative, std::size_t limit)
{
    // Non-blocking, or opening a FIFO would wait for a writer.
    Descriptor file(openBelow(directory, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!file) return std::nullopt;
    struct stat info;
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uintmax_t>(info.st_size) > limit)
        return std::nullopt;
    return platform::files::readToEnd(file.get(), static_cast<std::size_t>(info.st_size), limit);
}

bool existsBelow(int directory, const std::string& relative)
{
    Descriptor found(openBelow(directory, relative, O_PATH));
    return static_cast<bool>(found);
}

}  // namespace sim
