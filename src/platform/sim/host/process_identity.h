#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/sim/host/descriptor.h"

// A process known by its id and its start time, so that a reused id is never taken for it.
namespace sim {

// The start time of a process, in clock ticks since boot, or -1 when it is gone or a zombie.
std::int64_t processStartTime(std::int64_t pid);
// Whether the process with this id and start time (-1: any) still runs.
bool processAlive(std::int64_t pid, std::int64_t startTime);

// One such process, held open (a pidfd), so that a signal reaches it and never a process that
// took its id after it ended.
class ProcessHandle {
public:
    // None when it has gone, or the id is another process's now.
    static std::optional<ProcessHandle> open(std::int64_t pid, std::int64_t startTime);

    // False with errno set when it could not be sent.
    bool signal(int number) const;
    // Waits until it has ended, at most the bound.
    bool waitUntilEnded(std::chrono::milliseconds bound) const;
    // Waits until it is stopped by a signal, at most the bound; false when it has ended instead.
    bool waitUntilStopped(std::chrono::milliseconds bound) const;

private:
    ProcessHandle(std::int64_t pid, std::int64_t startTime, Descriptor fd)
        : pid_(pid), startTime_(startTime), fd_(std::move(fd))
    {
    }
    std::int64_t pid_;
    std::int64_t startTime_;
    Descriptor fd_;  // none on a kernel without pidfds
};

}  // namespace sim
