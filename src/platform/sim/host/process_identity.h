#pragma once

#include <cstdint>

// A process known by its id and its start time, so that a reused id is never taken for it.
namespace sim {

// The start time of a process, in clock ticks since boot, or -1 when it is gone or a zombie.
std::int64_t processStartTime(std::int64_t pid);
// Whether the process with this id and start time (-1: any) still runs.
bool processAlive(std::int64_t pid, std::int64_t startTime);

}  // namespace sim
