#pragma once

#include <chrono>
#include <string_view>

// The one loop that writes a whole buffer: write(2) may take part of it, or be interrupted.
namespace platform::io {

// Writes every byte, resuming after a signal or a short write, and waiting for room when the
// descriptor is non-blocking. False with errno set otherwise.
bool writeAll(int fd, std::string_view bytes);

// The same on a non-blocking descriptor, for a reader that may never take it: one that takes
// nothing more before the deadline is ETIMEDOUT.
bool writeAllBefore(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline);

// Copies everything from `in` to `out`, as writeAll writes. Which side failed, with errno set, so
// that the caller names the right file.
enum class CopyFailure { none, reading, writing };
CopyFailure copyAll(int in, int out);

// Waits until the descriptor is ready for `events` (POLLIN, POLLOUT) or has hung up, for as long as
// that takes, as a blocking read or write would: the peer holds the other end, and its pace is
// its own. False with errno set when the wait itself fails.
bool waitUntilReady(int fd, short events);

// The same on a connected socket: a peer that went away is EPIPE, never SIGPIPE, and one that
// takes nothing more before the deadline is ETIMEDOUT.
bool sendAll(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline);

}  // namespace platform::io
