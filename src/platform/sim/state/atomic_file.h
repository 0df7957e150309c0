#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace sim {

// A file replaced as a whole: the bytes go to a temporary file in the same directory (mode
// 0600), are flushed, and renamed over the target, so a reader or a process killed at any instant
// sees the old content or the new one. The destructor removes an uncommitted temporary.
class AtomicFile {
public:
    explicit AtomicFile(std::string path);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Throws std::system_error.
    void write(std::string_view bytes);
    void commit();

private:
    std::string path_;
    std::string temporary_;
    int fd_ = -1;
};

// Writes the whole file atomically; throws std::system_error.
void writeFileAtomically(const std::string& path, std::string_view bytes);

// Removes the temporaries that writers left in the directory when they were killed. Only safe
// under the lock that every writer of files in that directory holds.
void removeStaleTemporaries(const std::string& directory);

// An exclusive lock on a lock file, held for the object's life. It is an flock: the kernel drops
// it when the holder dies, so a lock left by a killed process never blocks the next one. A holder
// that is alive but stopped (SIGSTOP, a debugger) would, so the wait is bounded: past it the
// constructor throws StoreLocked.
class LockFile {
public:
    static constexpr std::chrono::milliseconds defaultBound{10'000};
    explicit LockFile(const std::string& path, std::chrono::milliseconds bound = defaultBound);
    ~LockFile();
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

private:
    int fd_ = -1;
};

}  // namespace sim
