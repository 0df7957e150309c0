#pragma once

#include <chrono>
#include <string_view>

// The one loop that writes a whole buffer: write(2) may take part of it, or be interrupted.
namespace platform::io {

// Writes every byte, resuming after a signal or a short write. False with errno set otherwise.
bool writeAll(int fd, std::string_view bytes);

// The same on a connected socket: a peer that went away is EPIPE, never SIGPIPE, and one that
// takes nothing more before the deadline is ETIMEDOUT.
bool sendAll(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline);

}  // namespace platform::io
