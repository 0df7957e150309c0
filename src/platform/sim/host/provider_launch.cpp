#include "platform/sim/host/provider_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <vector>

#include "platform/sim/host/descriptor.h"
#include "platform/sim/host/process_identity.h"
#include "platform/write_all.h"

extern char** environ;

namespace sim {

namespace {

constexpr std::string_view rootVariable = "NETEXT_SIM_ROOT=";

// The caller's environment with the root set, kept alive for the launch.
struct Environment {
    std::string root;
    std::vector<char*> entries;
    explicit Environment(const std::string& rootPath) : root(std::string(rootVariable) + rootPath)
    {
        for (char** entry = environ; *entry; ++entry)
            if (std::strncmp(*entry, rootVariable.data(), rootVariable.size()) != 0) entries.push_back(*entry);
        entries.push_back(root.data());
        entries.push_back(nullptr);
    }
};

// Where the program's open file sits in the provider while it is started from it.
constexpr int programDescriptor = providerRootDescriptor + 1;

}  // namespace

std::optional<LaunchedProvider> launchDetached(int root, const std::string& rootPath, const std::string& program)
{
    Descriptor executable(openBelow(root, program, O_PATH));
    struct stat info;
    if (!executable || ::fstat(executable.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return std::nullopt;
    Descriptor readEnd(pipeEnds[0]), writeEnd(pipeEnds[1]);
    Environment environment(rootPath);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    int unready = posix_spawn_file_actions_adddup2(&actions, readEnd.get(), 0);
    unready |= posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    unready |= posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    unready |= posix_spawn_file_actions_adddup2(&actions, root, providerRootDescriptor);
    unready |= posix_spawn_file_actions_adddup2(&actions, executable.get(), programDescriptor);
    // Whatever the caller left open without close-on-exec (a pipe it waits on, a directory) stays
    // the caller's: a provider holding it would keep the caller waiting until the tunnel stops.
    unready |= posix_spawn_file_actions_addclosefrom_np(&actions, programDescriptor + 1);
    unready |= posix_spawn_file_actions_addchdir_np(&actions, "/");
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGHUP);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // Run from the open file, as fexecve does: whatever is put at the program's path afterwards is
    // not what runs. A script's interpreter reads it through the same descriptor.
    const std::string fromDescriptor = "/proc/self/fd/" + std::to_string(programDescriptor);
    std::string shownProgram = rootPath + "/" + program;
    char* argv[] = {shownProgram.data(), nullptr};
    pid_t pid = -1;
    int failed = unready != 0 ? unready
                              : ::posix_spawn(&pid, fromDescriptor.c_str(), &actions, &attributes, argv,
                                              environment.entries.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) return std::nullopt;
    LaunchedProvider provider;
    provider.pid = pid;
    provider.startTime = processStartTime(pid);
    provider.input = writeEnd.release();
    return provider;
}

bool sendLaunchDocument(LaunchedProvider& provider, std::string_view document)
{
    // A provider that stopped reading (stopped, hung) must not hold its start for good.
    int flags = ::fcntl(provider.input, F_GETFL);
    bool written =
        flags >= 0 && ::fcntl(provider.input, F_SETFL, flags | O_NONBLOCK) == 0 &&
        platform::io::writeAllBefore(provider.input, document, std::chrono::steady_clock::now() + launchDocumentBound);
    // The provider reads to the end: a close that failed may leave the pipe open, and the provider
    // waiting for good, so it counts as a failed hand-over too.
    bool closed = ::close(provider.input) == 0;
    provider.input = -1;
    return written && closed;
}

std::int64_t newLaunchToken()
{
    std::random_device device;
    std::uniform_int_distribution<std::int64_t> token(1, INT64_MAX);
    return token(device);
}

}  // namespace sim
