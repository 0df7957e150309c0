#include "platform/sim/provider_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/sim/sim_root.h"

namespace sim::channel {

namespace {

// Socket paths are limited to about 100 bytes; going through the directory's descriptor keeps
// the path short whatever the root's own length.
struct ShortPath {
    int directory = -1;
    sockaddr_un address{};
    explicit ShortPath(const std::string& root)
    {
        directory = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        address.sun_family = AF_UNIX;
        std::string path = "/proc/self/fd/" + std::to_string(directory) + "/" + providerSocketName();
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    }
    ~ShortPath()
    {
        if (directory >= 0) ::close(directory);
    }
};

// A local peer that makes no progress for this long has stalled; without a bound it would hold the
// single-threaded provider, and with it every later message and its stop, for good.
constexpr int stallLimitMilliseconds = 5000;

bool ready(int fd, short events)
{
    pollfd watched{fd, events, 0};
    for (;;) {
        int count = ::poll(&watched, 1, stallLimitMilliseconds);
        if (count < 0 && errno == EINTR) continue;
        return count > 0;
    }
}

bool writeAll(int fd, const void* data, size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        if (!ready(fd, POLLOUT)) return false;
        ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += sent;
        size -= static_cast<size_t>(sent);
    }
    return true;
}

bool readAll(int fd, void* data, size_t size, bool bounded = true)
{
    char* bytes = static_cast<char*>(data);
    while (size > 0) {
        if (bounded && !ready(fd, POLLIN)) return false;
        ssize_t got = ::recv(fd, bytes, size, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

int connectToProvider(const std::string& root)
{
    ShortPath path(root);
    if (path.directory < 0) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&path.address), sizeof path.address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int listenInRoot(const std::string& root)
{
    ShortPath path(root);
    if (path.directory < 0) return -1;
    ::unlinkat(path.directory, providerSocketName().c_str(), 0);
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

void removeSocket(const std::string& root) { ::unlink((root + "/" + providerSocketName()).c_str()); }

bool peerIsOwner(int fd)
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
    return credentials.uid == ::geteuid();
}

bool sendFrame(int fd, std::string_view bytes)
{
    std::uint64_t length = bytes.size();
    unsigned char header[8];
    for (int i = 0; i < 8; ++i) header[i] = static_cast<unsigned char>(length >> (8 * i));
    return writeAll(fd, header, sizeof header) && writeAll(fd, bytes.data(), bytes.size());
}

std::optional<std::string> receiveFrame(int fd)
{
    unsigned char header[8];
    if (!readAll(fd, header, sizeof header)) return std::nullopt;
    std::uint64_t length = 0;
    for (int i = 0; i < 8; ++i) length |= std::uint64_t{header[i]} << (8 * i);
    // Refuse lengths no real message reaches rather than attempt a huge allocation.
    if (length > (std::uint64_t{1} << 32)) return std::nullopt;
    std::string bytes(static_cast<size_t>(length), '\0');
    if (!readAll(fd, bytes.data(), bytes.size())) return std::nullopt;
    return bytes;
}

bool sendReply(int fd, const std::optional<std::string>& reply)
{
    unsigned char flag = reply ? 1 : 0;
    if (!writeAll(fd, &flag, 1)) return false;
    return !reply || sendFrame(fd, *reply);
}

std::optional<std::string> receiveReply(int fd)
{
    unsigned char flag = 0;
    // The provider may take its time to answer; how long to wait for it is the caller's bound.
    if (!readAll(fd, &flag, 1, false) || flag != 1) return std::nullopt;
    return receiveFrame(fd);
}

}  // namespace sim::channel
