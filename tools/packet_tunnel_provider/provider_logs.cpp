#include "provider_logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>

#include "platform/files.h"

namespace provider_logs {

namespace {

std::string logDirectory;

bool known(const std::string& type) { return type == "tun" || type == "access" || type == "error"; }

std::string pathOf(const std::string& type) { return logDirectory + "/" + type + ".log"; }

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

void setDirectory(const std::string& directory)
{
    logDirectory = directory;
    ::mkdir(directory.c_str(), 0700);
}

void append(const std::string& type, const std::string& line)
{
    if (!known(type)) return;
    int fd = ::open(pathOf(type).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string entry = timestamp() + " " + line + "\n";
    ssize_t written = ::write(fd, entry.data(), entry.size());
    (void)written;
    ::close(fd);
}

std::optional<std::string> read(const std::string& type)
{
    if (!known(type)) return std::nullopt;
    if (auto text = platform::files::readWholeFile(pathOf(type))) return text;
    // Nothing logged yet is an empty log; a log that is there but cannot be read is no answer.
    if (!platform::files::fileExists(pathOf(type))) return std::string();
    return std::nullopt;
}

bool clear(const std::string& type)
{
    if (!known(type)) return false;
    int fd = ::open(pathOf(type).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace provider_logs
