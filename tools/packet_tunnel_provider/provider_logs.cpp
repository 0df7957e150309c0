#include "provider_logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "platform/sim/host/descriptor.h"

namespace provider_logs {

namespace {

// Below the root, reached through its descriptor.
int logDirectory = -1;

bool known(const std::string& type) { return type == "tun" || type == "access" || type == "error"; }

std::string nameOf(const std::string& type) { return type + ".log"; }

std::string timestamp()
{
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

}  // namespace

void setDirectory(int root, const char* name)
{
    // Made here if missing; a log that cannot be written loses its line, never the tunnel.
    if (::mkdirat(root, name, 0700) != 0 && errno != EEXIST) return;
    logDirectory = ::openat(root, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

void append(const std::string& type, const std::string& line)
{
    if (!known(type)) return;
    int fd = ::openat(logDirectory, nameOf(type).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string entry = timestamp() + " " + line + "\n";
    ssize_t written = ::write(fd, entry.data(), entry.size());
    (void)written;
    ::close(fd);
}

std::optional<std::string> read(const std::string& type)
{
    if (!known(type)) return std::nullopt;
    if (auto text = sim::readFileBelow(logDirectory, nameOf(type))) return text;
    // Nothing logged yet is an empty log; a log that is there but cannot be read is no answer.
    if (logDirectory >= 0 && !sim::existsBelow(logDirectory, nameOf(type))) return std::string();
    return std::nullopt;
}

bool clear(const std::string& type)
{
    if (!known(type)) return false;
    int fd = ::openat(logDirectory, nameOf(type).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace provider_logs
