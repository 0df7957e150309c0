/*
 * Replaces files so that a reader sees either the old content or the new, and serializes processes
 * through a lock file. An AtomicFile fills a temporary next to its target, and commit flushes,
 * closes and renames it over the target. Without a commit, the destructor removes the temporary
 * and the target stays as it was. Failures are thrown as std::system_error built from errno, so
 * errno has to survive any cleanup done before fail.
 */
#include "platform/sim/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

namespace sim {

namespace {

[[noreturn]] void fail(const std::string& what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

std::string directoryOf(const std::string& path)
{
    auto slash = path.find_last_of('/');
    // "state.json" gives ".", "/state.json" gives "/", and "/a/state.json" gives "/a".
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

}  // namespace

AtomicFile::AtomicFile(std::string path) : path_(std::move(path))
{
    static thread_local std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        // In the target's own directory, because rename cannot move a file across file systems.
        temporary_ = path_ + ".tmp." + std::to_string(random());
        fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // O_EXCL refuses a name that exists, so EEXIST only means trying another random one; any
        // other error ends the attempts.
        if (fd_ < 0 && errno != EEXIST) fail("cannot create " + temporary_);
    }
    if (fd_ < 0) fail("cannot create a temporary file for " + path_);
}

AtomicFile::~AtomicFile()
{
    // A descriptor still open means commit did not get as far as closing it.
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(temporary_.c_str());
    }
}

void AtomicFile::write(std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            fail("cannot write " + temporary_);
        }
        // A write may take only part of the bytes; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<size_t>(written));
    }
}

void AtomicFile::commit()
{
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // incomplete content.
    if (::fsync(fd_) != 0) fail("cannot flush " + temporary_);
    if (::close(fd_) != 0) {
        fd_ = -1;
        ::unlink(temporary_.c_str());
        fail("cannot close " + temporary_);
    }
    fd_ = -1;
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
        int saved = errno;
        ::unlink(temporary_.c_str());
        errno = saved;
        fail("cannot replace " + path_);
    }
    // The rename itself must survive a crash too.
    int directory = ::open(directoryOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
}

// Matches ".tmp." anywhere in a name, so a temporary still being written is removed too: call it
// only while nothing is writing in the directory.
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

LockFile::LockFile(const std::string& path)
{
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A read-only root can still be read under the lock; writes then fail on their own.
    if (fd_ < 0 && (errno == EACCES || errno == EROFS)) fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) fail("cannot open " + path);
    // Waits until the other holder lets go; a signal only restarts the wait.
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno != EINTR) {
            int saved = errno;
            ::close(fd_);
            errno = saved;
            fail("cannot lock " + path);
        }
    }
}

LockFile::~LockFile()
{
    // Closing the descriptor releases the lock; the file itself stays for the next holder.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace sim
