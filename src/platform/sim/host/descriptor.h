#pragma once

#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <utility>

// Open files and directories, and what is reached through them: nothing below a directory that
// the system opened once is ever looked up by its whole path again.
namespace sim {

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept;
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset();

private:
    int fd_;
};

// Opens a path relative to the directory, each directory on the way without following a link, and
// the last component with `flags` | O_NOFOLLOW | O_CLOEXEC. -1 with errno set when it cannot.
int openBelow(int directory, const std::string& relative, int flags, mode_t mode = 0);
// The same one directory at a time, as openBelow does where the kernel cannot resolve the whole
// path in one call with every link refused.
int openBelowStepwise(int directory, const std::string& relative, int flags, mode_t mode = 0);

// The directory at the relative path, opened for listing; -1 with errno set.
int openDirectoryBelow(int directory, const std::string& relative);

// The whole regular file at the relative path, or none for any problem (see files::readWholeFile).
std::optional<std::string> readFileBelow(int directory, const std::string& relative,
                                         std::size_t limit = std::numeric_limits<std::size_t>::max());

// Whether anything is at the relative path, without following a last link.
bool existsBelow(int directory, const std::string& relative);

}  // namespace sim
