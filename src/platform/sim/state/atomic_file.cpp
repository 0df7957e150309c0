/*
 * Replaces state files as a whole and guards them with a lock file. Files are opened, renamed and
 * removed relative to a directory descriptor; the path strings serve only for messages. An
 * AtomicFile is constructed, written and then committed once; commit gives up the descriptor, so
 * no write may follow it. The constructor, write and commit report a failed step by throwing with
 * its errno, while the removal of stale temporaries passes over what it cannot open or delete.
 * LockFile owns the descriptor that carries the lock and releases both when it is destroyed.
 */
#include "platform/sim/state/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/sim/state/sim_root.h"
#include "platform/write_all.h"

namespace sim {

namespace {

// "/a" and "b" give "/a/b", "/" and "b" give "/b", and an empty directory gives the name alone.
std::string within(const std::string& shown, const std::string& name)
{
    return shown.empty() || shown.back() == '/' ? shown + name : shown + "/" + name;
}

// The path as text, decoded only for the message; errno is taken first.
[[noreturn]] void fail(const char* doing, const std::string& path)
{
    int error = errno;
    throw std::system_error(error, std::generic_category(), doing + displayPath(path));
}

// Whole seconds are shown as such: 10000 gives "10 s", 1500 gives "1500 ms".
std::string shownDuration(std::chrono::milliseconds span)
{
    return span.count() % 1000 == 0 ? std::to_string(span.count() / 1000) + " s" : std::to_string(span.count()) + " ms";
}

}  // namespace

AtomicFile::AtomicFile(int directory, std::string name, std::string shown)
    : directory_(directory), name_(std::move(name)), shown_(std::move(shown))
{
    // One generator per thread, seeded once, so threads share no state and need no lock here.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        // removeStaleTemporaries finds leftovers by name through isTemporaryOf, so a change to
        // this pattern must be matched there.
        temporary_ = name_ + ".tmp." + std::to_string(random());
        // O_EXCL refuses a name that exists, so two writers never share a temporary. Only that
        // clash is retried, with a new random name; another error throws at once.
        fd_ = ::openat(directory_, temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0 && errno != EEXIST) fail("cannot create ", within(shown_, temporary_));
    }
    if (fd_ < 0) fail("cannot create a temporary file for ", within(shown_, name_));
}

AtomicFile::~AtomicFile()
{
    // An open descriptor means commit did not get as far as closing. From there on commit removes
    // the temporary itself.
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlinkat(directory_, temporary_.c_str(), 0);
    }
}

void AtomicFile::write(std::string_view bytes)
{
    // A failure leaves the target untouched and the descriptor open, so the destructor removes the
    // partial temporary.
    if (!platform::io::writeAll(fd_, bytes)) fail("cannot write ", within(shown_, temporary_));
}

void AtomicFile::commit()
{
    // The data must reach the disk before the rename, or a crash could leave the target's name on
    // missing content.
    if (::fsync(fd_) != 0) fail("cannot flush ", within(shown_, temporary_));
    // The member becomes -1 before close runs, so the destructor cannot close a number that was
    // since reused. It also no longer removes the temporary, hence the unlinkat in both failure
    // branches below.
    if (::close(std::exchange(fd_, -1)) != 0) {
        // unlinkat may overwrite errno, which fail reads for the message.
        int saved = errno;
        ::unlinkat(directory_, temporary_.c_str(), 0);
        errno = saved;
        fail("cannot close ", within(shown_, temporary_));
    }
    // Both names lie in one directory, so the rename replaces the target in a single step. If it
    // fails, the target keeps its old content.
    if (::renameat(directory_, temporary_.c_str(), directory_, name_.c_str()) != 0) {
        int saved = errno;
        ::unlinkat(directory_, temporary_.c_str(), 0);
        errno = saved;
        fail("cannot replace ", within(shown_, name_));
    }
    // The rename itself must survive a crash too.
    ::fsync(directory_);
}

void writeFileAtomically(int directory, const std::string& name, std::string_view bytes, const std::string& shown)
{
    // When write or commit throws, unwinding destroys this object and with it the temporary.
    AtomicFile file(directory, name, shown);
    file.write(bytes);
    file.commit();
}

void removeStaleTemporaries(int directory, const std::vector<std::string>& files)
{
    // closedir closes the descriptor given to fdopendir, so the listing gets its own and the
    // caller's stays open. Opening "." anew also gives it a separate read position, which dup
    // would not.
    int listed = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return;
    DIR* listing = ::fdopendir(listed);
    if (!listing) {
        ::close(listed);
        return;
    }
    // Names are gathered first and removed after the listing is closed, so the directory is not
    // changed by this loop while it is walked.
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(listing))
        for (const std::string& file : files)
            if (isTemporaryOf(entry->d_name, file)) stale.emplace_back(entry->d_name);
    ::closedir(listing);
    for (const std::string& name : stale) ::unlinkat(directory, name.c_str(), 0);
}

std::optional<LockFile> LockFile::acquire(int directory, const std::string& name, std::chrono::milliseconds bound,
                                          const std::string& shown)
{
    int fd = ::openat(directory, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // A read-only root can still be read under the lock; writes then fail on their own.
    if (fd < 0 && (errno == EACCES || errno == EROFS))
        fd = ::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fail("cannot open ", within(shown, name));
    // From here the object owns the descriptor, so the timeout and the throw below both close it.
    LockFile lock(fd);
    // A blocking flock cannot be given a time limit, so the wait polls, backing off from 1 ms to
    // 32 ms with jitter, so that waiters started together do not keep colliding.
    using Clock = std::chrono::steady_clock;
    // The steady clock keeps the bound true when the wall clock is set.
    const auto deadline = Clock::now() + bound;
    std::optional<std::minstd_rand> jitter;
    std::chrono::microseconds pause{1000};
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) fail("cannot lock ", within(shown, name));
        auto now = Clock::now();
        if (now >= deadline) return std::nullopt;
        // Seeded at the first busy attempt only; the process id makes processes that started at
        // the same instant differ.
        if (!jitter)
            jitter.emplace(static_cast<unsigned>(now.time_since_epoch().count()) ^ static_cast<unsigned>(::getpid()));
        // Half to one and a half times the pause: 1000 gives 500 to 1500 microseconds.
        auto spread = std::uniform_int_distribution<long>(pause.count() / 2, pause.count() * 3 / 2)(*jitter);
        // The sleep is cut to the time left, so one last attempt is made at about the deadline.
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::microseconds(spread), deadline - now));
        pause = std::min(pause * 2, std::chrono::microseconds(32'000));
    }
}

std::string LockFile::busyText(const std::string& shownPath, std::chrono::milliseconds bound)
{
    return "The VPN configuration store is locked by another process: " + shownPath + " stayed locked for " +
           shownDuration(bound) + ".";
}

// The source is left with -1, which its destructor skips; otherwise destroying it would release
// the lock the new object holds.
LockFile::LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

LockFile::~LockFile()
{
    if (fd_ < 0) return;
    // Let go before closing: a close that fails may leave the descriptor, and with it the lock.
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

}  // namespace sim
