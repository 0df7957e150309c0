#include "platform/write_all.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

namespace platform::io {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for room until the deadline; false with ETIMEDOUT when none came.
bool roomBefore(int fd, Clock::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd watched{fd, POLLOUT, 0};
        int count = ::poll(&watched, 1, static_cast<int>(std::min<long long>(left, 60'000)));
        if (count > 0) return true;
        if (count < 0 && errno != EINTR) return false;
    }
    errno = ETIMEDOUT;
    return false;
}

// With a deadline, the descriptor is non-blocking or a socket, so no write outlasts it.
bool writeLoop(int fd, std::string_view bytes, bool socket, std::optional<Clock::time_point> deadline)
{
    while (!bytes.empty()) {
        if (deadline && !roomBefore(fd, *deadline)) return false;
        // Without MSG_DONTWAIT a blocking socket would hold the call until all of it is taken.
        ssize_t written = socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
                                 : ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR || (deadline && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
            // A caller may hand over a non-blocking pipe, whose reader is slower than we are.
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitUntilReady(fd, POLLOUT)) continue;
            return false;
        }
        // A write that takes nothing would otherwise loop for ever.
        if (written == 0) {
            errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

}  // namespace

bool waitUntilReady(int fd, short events)
{
    for (;;) {
        pollfd watched{fd, events, 0};
        int count = ::poll(&watched, 1, -1);
        if (count > 0) return true;
        if (count < 0 && errno != EINTR) return false;
    }
}

bool writeAll(int fd, std::string_view bytes) { return writeLoop(fd, bytes, false, std::nullopt); }

bool writeAllBefore(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline)
{
    return writeLoop(fd, bytes, false, deadline);
}

bool sendAll(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline)
{
    return writeLoop(fd, bytes, true, deadline);
}

CopyFailure copyAll(int in, int out)
{
    std::vector<char> buffer(1 << 16);
    for (;;) {
        ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got == 0) return CopyFailure::none;
        if (got < 0) {
            if (errno == EINTR) continue;
            return CopyFailure::reading;
        }
        if (!writeAll(out, std::string_view(buffer.data(), static_cast<size_t>(got)))) return CopyFailure::writing;
    }
}

}  // namespace platform::io
