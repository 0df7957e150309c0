#include "platform/sim/state/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <random>
#include <system_error>
#include <thread>

#include "platform/sim/state/sim_root.h"
#include "platform/sim/state/state_unavailable.h"
#include "platform/write_all.h"

namespace sim {

namespace {

// The path as text, decoded only for the message; errno is taken first.
[[noreturn]] void fail(const char* doing, const std::string& path)
{
    int error = errno;
    throw std::system_error(error, std::generic_category(), doing + displayPath(path));
}

std::string shownDuration(std::chrono::milliseconds span)
{
    return span.count() % 1000 == 0 ? std::to_string(span.count() / 1000) + " s" : std::to_string(span.count()) + " ms";
}

std::string directoryOf(const std::string& path)
{
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

}  // namespace

AtomicFile::AtomicFile(std::string path) : path_(std::move(path))
{
    static thread_local std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        temporary_ = path_ + ".tmp." + std::to_string(random());
        fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd_ < 0 && errno != EEXIST) fail("cannot create ", temporary_);
    }
    if (fd_ < 0) fail("cannot create a temporary file for ", path_);
}

AtomicFile::~AtomicFile()
{
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(temporary_.c_str());
    }
}

void AtomicFile::write(std::string_view bytes)
{
    if (!platform::io::writeAll(fd_, bytes)) fail("cannot write ", temporary_);
}

void AtomicFile::commit()
{
    if (::fsync(fd_) != 0) fail("cannot flush ", temporary_);
    if (::close(fd_) != 0) {
        fd_ = -1;
        ::unlink(temporary_.c_str());
        fail("cannot close ", temporary_);
    }
    fd_ = -1;
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
        int saved = errno;
        ::unlink(temporary_.c_str());
        errno = saved;
        fail("cannot replace ", path_);
    }
    // The rename itself must survive a crash too.
    int directory = ::open(directoryOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
}

void removeStaleTemporaries(const std::string& directory)
{
    DIR* listing = ::opendir(directory.c_str());
    if (!listing) return;
    while (dirent* entry = ::readdir(listing))
        if (std::string_view(entry->d_name).find(".tmp.") != std::string_view::npos)
            ::unlinkat(::dirfd(listing), entry->d_name, 0);
    ::closedir(listing);
}

void writeFileAtomically(const std::string& path, std::string_view bytes)
{
    AtomicFile file(path);
    file.write(bytes);
    file.commit();
}

LockFile::LockFile(const std::string& path, std::chrono::milliseconds bound)
{
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A read-only root can still be read under the lock; writes then fail on their own.
    if (fd_ < 0 && (errno == EACCES || errno == EROFS)) fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail("cannot open ", path);
    // A blocking flock cannot be given a time limit, so the wait polls, backing off from 1 ms to
    // 32 ms with jitter, so that waiters started together do not keep colliding.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + bound;
    std::optional<std::minstd_rand> jitter;
    std::chrono::microseconds pause{1000};
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
        if (errno == EINTR) continue;
        int saved = errno;
        auto now = Clock::now();
        if (saved == EWOULDBLOCK && now < deadline) {
            if (!jitter)
                jitter.emplace(static_cast<unsigned>(now.time_since_epoch().count()) ^
                               static_cast<unsigned>(::getpid()));
            auto spread = std::uniform_int_distribution<long>(pause.count() / 2, pause.count() * 3 / 2)(*jitter);
            std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::microseconds(spread), deadline - now));
            pause = std::min(pause * 2, std::chrono::microseconds(32'000));
            continue;
        }
        ::close(fd_);
        fd_ = -1;
        if (saved == EWOULDBLOCK)
            throw StoreLocked("The VPN configuration store is locked by another process: " + displayPath(path) +
                              " stayed locked for " + shownDuration(bound) + ".");
        errno = saved;
        fail("cannot lock ", path);
    }
}

LockFile::~LockFile()
{
    if (fd_ < 0) return;
    // Let go before closing: a close that fails may leave the descriptor, and with it the lock.
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

}  // namespace sim
