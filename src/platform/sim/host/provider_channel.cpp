#include "platform/sim/host/provider_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>

#include "platform/write_all.h"

namespace sim::channel {

namespace {

// Socket paths are limited to about 100 bytes; going through the directory's descriptor keeps
// the path short whatever the root's own length.
struct ShortPath {
    sockaddr_un address{};
    ShortPath(int directory, const char* name)
    {
        address.sun_family = AF_UNIX;
        std::string path = "/proc/self/fd/" + std::to_string(directory) + "/" + name;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    }
};

using Clock = std::chrono::steady_clock;

// Data to read before the deadline; false when the peer sent none in time.
bool dataBefore(int fd, Clock::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd watched{fd, POLLIN, 0};
        int count = ::poll(&watched, 1, static_cast<int>(left));
        if (count > 0) return true;
        if (count < 0 && errno != EINTR) return false;
    }
}

bool readAll(int fd, char* bytes, size_t size, Clock::time_point deadline)
{
    while (size > 0) {
        if (!dataBefore(fd, deadline)) return false;
        ssize_t got = ::recv(fd, bytes, size, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

// As much as one receive takes from a socket's buffer.
constexpr size_t readStep = 256 * 1024;

std::optional<std::string> readFrameAfterHeader(int fd, Clock::time_point deadline)
{
    unsigned char header[8];
    if (!readAll(fd, reinterpret_cast<char*>(header), sizeof header, deadline)) return std::nullopt;
    std::uint64_t length = 0;
    for (int i = 0; i < 8; ++i) length |= std::uint64_t{header[i]} << (8 * i);
    // Refused before a byte of it is read: no bridge holds more.
    if (length > largestFrame) return std::nullopt;
    std::string bytes;
    try {
        // Address space for the announced length, which is bounded, so that the reply is never
        // moved, nor its pages touched twice, as it grows; they are taken only as the bytes arrive.
        bytes.reserve(static_cast<size_t>(length));
    } catch (const std::bad_alloc&) {
        // A limit of address space refuses the reservation, never the announcement: the reply
        // then grows with what arrives.
        bytes.shrink_to_fit();
    }
    while (bytes.size() < length) {
        size_t have = bytes.size();
        size_t step = static_cast<size_t>(std::min<std::uint64_t>(length - have, readStep));
        if (!dataBefore(fd, deadline)) return std::nullopt;
        bytes.resize(have + step);
        ssize_t got = ::recv(fd, bytes.data() + have, step, 0);
        if (got < 0 && errno == EINTR)
            got = 0;
        else if (got <= 0)
            return std::nullopt;
        bytes.resize(have + static_cast<size_t>(got));
    }
    return bytes;
}

}  // namespace

int connectToProvider(int directory, const char* name, std::int64_t providerPid)
{
    ShortPath path(directory, name);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&path.address), sizeof path.address) != 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || credentials.uid != ::geteuid() ||
        credentials.pid != providerPid) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int listenIn(int directory, const char* name)
{
    ShortPath path(directory, name);
    ::unlinkat(directory, name, 0);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    mode_t previous = ::umask(0177);
    int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&path.address), sizeof path.address);
    ::umask(previous);
    if (bound != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void removeSocket(int directory, const char* name) { ::unlinkat(directory, name, 0); }

bool peerIsOwner(int fd)
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
    return credentials.uid == ::geteuid();
}

namespace {

bool sendFrameBefore(int fd, std::string_view bytes, Clock::time_point deadline)
{
    std::uint64_t length = bytes.size();
    char header[8];
    for (int i = 0; i < 8; ++i) header[i] = static_cast<char>(length >> (8 * i));
    return platform::io::sendAll(fd, std::string_view(header, sizeof header), deadline) &&
           platform::io::sendAll(fd, bytes, deadline);
}

}  // namespace

bool sendFrame(int fd, std::string_view bytes, Clock::time_point deadline)
{
    return sendFrameBefore(fd, bytes, deadline);
}

std::optional<std::string> receiveFrame(int fd) { return readFrameAfterHeader(fd, Clock::now() + exchangeBound); }

bool sendReply(int fd, const std::optional<std::string>& reply)
{
    auto deadline = Clock::now() + exchangeBound;
    char flag = reply ? 1 : 0;
    if (!platform::io::sendAll(fd, std::string_view(&flag, 1), deadline)) return false;
    return !reply || sendFrameBefore(fd, *reply, deadline);
}

std::optional<std::string> receiveReply(int fd, Clock::time_point deadline)
{
    char flag = 0;
    if (!readAll(fd, &flag, 1, deadline) || flag != 1) return std::nullopt;
    return readFrameAfterHeader(fd, deadline);
}

std::optional<std::string> exchange(int fd, std::string_view message, Clock::time_point deadline)
{
    std::optional<std::string> reply;
    if (sendFrame(fd, message, deadline)) reply = receiveReply(fd, deadline);
    // Nobody waits for the rest: the peer's next send fails, and it stops too.
    ::shutdown(fd, SHUT_RDWR);
    return reply;
}

}  // namespace sim::channel
