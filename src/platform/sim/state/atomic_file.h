#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Files of the state, each reached through the descriptor of its directory. `shown` is that
// directory's path, for messages only.
namespace sim {

// A file replaced as a whole: the bytes go to a temporary file in the same directory (mode
// 0600), are flushed, and renamed over the target, so a reader or a process killed at any instant
// sees the old content or the new one. The destructor removes an uncommitted temporary.
class AtomicFile {
public:
    AtomicFile(int directory, std::string name, std::string shown);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // Throws std::system_error.
    void write(std::string_view bytes);
    void commit();

private:
    int directory_;
    std::string name_;
    std::string shown_;
    std::string temporary_;
    int fd_ = -1;
};

// Writes the whole file atomically; throws std::system_error.
void writeFileAtomically(int directory, const std::string& name, std::string_view bytes, const std::string& shown);

// Removes the temporaries that writers of these files left in the directory when they were killed,
// and nothing else. Only safe under the lock that every writer of those files holds.
void removeStaleTemporaries(int directory, const std::vector<std::string>& files);

// An exclusive lock on a lock file, held for the object's life. It is an flock: the kernel drops
// it when the holder dies, so a lock left by a killed process never blocks the next one. A holder
// that is alive but stopped (SIGSTOP, a debugger) would, so the wait is bounded.
class LockFile {
public:
    static constexpr std::chrono::milliseconds defaultBound{10'000};

    // The lock, or none when it stayed busy for the whole bound (zero: tried once). Throws
    // std::system_error when the file cannot be opened or locked at all.
    static std::optional<LockFile> acquire(int directory, const std::string& name, std::chrono::milliseconds bound,
                                           const std::string& shown);
    // The text of a lock that stayed busy for the bound.
    static std::string busyText(const std::string& shownPath, std::chrono::milliseconds bound);

    LockFile(LockFile&& other) noexcept;
    LockFile& operator=(LockFile&&) = delete;
    LockFile(const LockFile&) = delete;
    ~LockFile();

private:
    explicit LockFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace sim
