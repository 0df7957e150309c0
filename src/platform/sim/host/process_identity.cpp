#include "platform/sim/host/process_identity.h"

#include <cstdlib>
#include <string>

#include "platform/files.h"

namespace sim {

std::int64_t processStartTime(std::int64_t pid)
{
    auto stat = platform::files::readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return -1;
    // The command name may hold spaces and parentheses; the fields start after the last ')'.
    auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 > stat->size()) return -1;
    std::string rest = stat->substr(close + 2);
    char state = rest.empty() ? '?' : rest[0];
    if (state == 'Z' || state == 'X') return -1;
    // Field 22 (starttime) is the 20th after the state.
    size_t position = 0;
    for (int field = 0; field < 19 && position != std::string::npos; ++field) position = rest.find(' ', position + 1);
    if (position == std::string::npos) return -1;
    return std::strtoll(rest.c_str() + position + 1, nullptr, 10);
}

bool processAlive(std::int64_t pid, std::int64_t startTime)
{
    if (pid <= 0) return false;
    std::int64_t actual = processStartTime(pid);
    return actual >= 0 && (startTime < 0 || actual == startTime);
}

}  // namespace sim
