#include "platform/sim/host/process_identity.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/files.h"

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;

// The fields of /proc/PID/stat after the command name, which may hold spaces and parentheses;
// none when the process is gone.
std::optional<std::string> statFields(std::int64_t pid)
{
    auto stat = platform::files::readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 > stat->size()) return std::nullopt;
    return stat->substr(close + 2);
}

// The state letter: R, S, D, T (stopped), t (traced), Z, X; '?' when it is gone.
char processState(std::int64_t pid)
{
    auto fields = statFields(pid);
    return fields && !fields->empty() ? (*fields)[0] : '?';
}

bool ended(char state) { return state == 'Z' || state == 'X' || state == '?'; }

// Through the system calls: the C library's header of them cannot be included from C++ here.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSendSignal(int fd, int number)
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, number, nullptr, 0));
}

}  // namespace

std::int64_t processStartTime(std::int64_t pid)
{
    auto rest = statFields(pid);
    if (!rest) return -1;
    char state = rest->empty() ? '?' : (*rest)[0];
    if (ended(state)) return -1;
    // Field 22 (starttime) is the 20th after the state.
    size_t position = 0;
    for (int field = 0; field < 19 && position != std::string::npos; ++field) position = rest->find(' ', position + 1);
    if (position == std::string::npos) return -1;
    return std::strtoll(rest->c_str() + position + 1, nullptr, 10);
}

bool processAlive(std::int64_t pid, std::int64_t startTime)
{
    if (pid <= 0) return false;
    std::int64_t actual = processStartTime(pid);
    return actual >= 0 && (startTime < 0 || actual == startTime);
}

std::optional<ProcessHandle> ProcessHandle::open(std::int64_t pid, std::int64_t startTime)
{
    if (pid <= 0 || pid > INT32_MAX) return std::nullopt;
    Descriptor fd(pidfdOpen(static_cast<pid_t>(pid)));
    // A kernel without pidfds: the start time is checked again right before each signal.
    if (!fd && errno != ENOSYS) return std::nullopt;
    // Checked once the process is held: whatever holds the id from now on is the one held.
    if (!processAlive(pid, startTime)) return std::nullopt;
    return ProcessHandle(pid, startTime, std::move(fd));
}

bool ProcessHandle::signal(int number) const
{
    if (fd_) return pidfdSendSignal(fd_.get(), number) == 0;
    if (!processAlive(pid_, startTime_)) {
        errno = ESRCH;
        return false;
    }
    return ::kill(static_cast<pid_t>(pid_), number) == 0;
}

bool ProcessHandle::waitUntilEnded(std::chrono::milliseconds bound) const
{
    const auto deadline = Clock::now() + bound;
    if (!fd_) {
        for (;;) {
            if (!processAlive(pid_, startTime_)) return true;
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    for (;;) {
        // Readable once it has ended, child of ours or not.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd watched{fd_.get(), POLLIN, 0};
        int ready = ::poll(&watched, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

bool ProcessHandle::waitUntilStopped(std::chrono::milliseconds bound) const
{
    // No notice comes of a stop of a process that is not our child: its state is read instead.
    const auto deadline = Clock::now() + bound;
    for (;;) {
        // Its id is read only while it is held and has not ended: then the id is still its own.
        if (waitUntilEnded(std::chrono::milliseconds(0))) return false;
        char state = processState(pid_);
        if (state == 'T' || state == 't') return true;
        if (ended(state) || Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace sim
