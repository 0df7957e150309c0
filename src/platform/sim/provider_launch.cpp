/*
 * Starts a program as a detached process and feeds it its input through a private pipe.
 * launchDetached builds the pipe and the spawn settings and returns the process together with the
 * pipe's write end, which the caller then owns. handOver must follow, since it writes the input
 * and closes that end, and the close is what lets the program see the end of its input.
 */
#include "platform/sim/provider_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sim/sim_state.h"

extern char** environ;

namespace sim {

std::optional<LaunchedProvider> launchDetached(const std::string& executable)
{
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // The copy on descriptor 0 loses close-on-exec, so it alone of the pipe survives into the
    // program. An inherited write end would keep the program from ever reaching end of input.
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGHUP);
    sigset_t none;
    sigemptyset(&none);
    // Ignored signals and the blocked mask outlive an exec, so a caller that ignores SIGTERM would
    // otherwise start a program that ignores it too.
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    char* argv[] = {const_cast<char*>(executable.c_str()), nullptr};
    pid_t pid = -1;
    int failed = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipeEnds[0]);
    if (failed != 0) {
        ::close(pipeEnds[1]);
        return std::nullopt;
    }
    LaunchedProvider provider;
    provider.pid = pid;
    // A pid can be reused, so the start time is kept with it to tell this process from a later
    // one.
    provider.startTime = processStartTime(pid);
    provider.input = pipeEnds[1];
    return provider;
}

bool handOver(LaunchedProvider& provider, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t written = ::write(provider.input, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            break;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    ::close(provider.input);
    // Marks the descriptor as given up, since its number may soon belong to another open file.
    provider.input = -1;
    return bytes.empty();
}

}  // namespace sim
