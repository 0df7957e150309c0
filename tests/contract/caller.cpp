/*
 * Starts this same program again as a child process and collects its exit status. The constructor
 * spawns the child, exitWithin() polls for its end, and the destructor kills and reaps a child
 * whose status was not collected. Once status_ is set the child has been reaped, so its pid must
 * not be used again, and both later steps check that first.
 */
#include "caller.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

extern char** environ;

namespace contract {

Caller::Caller(const std::string& operation)
{
    std::string program = "/proc/self/exe";
    std::string flag = callerFlag;
    std::string word = operation;
    char* arguments[] = {program.data(), flag.data(), word.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, arguments, environ) != 0)
        throw std::runtime_error("cannot start the caller");
}

Caller::~Caller()
{
    if (status_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

std::optional<int> Caller::exitWithin(std::chrono::milliseconds bound)
{
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!status_) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // A child ended by a signal has no exit code and is reported as -1.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
}

}  // namespace contract
