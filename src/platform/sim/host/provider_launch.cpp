#include "platform/sim/host/provider_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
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

// Where the child keeps what it needs while it sets its descriptors up, clear of 0 to 5.
constexpr int aside = 16;
constexpr int programDescriptor = 4;
constexpr int reportDescriptor = 5;

// In the child, between fork and exec: only calls that are safe there.
[[noreturn]] void becomeProvider(int input, int root, int program, int report, char* const* argv, char* const* envp)
{
    for (int signal : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) ::signal(signal, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int failure = 0;
    int in = ::fcntl(input, F_DUPFD_CLOEXEC, aside);
    int dir = ::fcntl(root, F_DUPFD_CLOEXEC, aside);
    int exe = ::fcntl(program, F_DUPFD_CLOEXEC, aside);
    int reportTo = ::fcntl(report, F_DUPFD_CLOEXEC, aside);
    int opened = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int null = opened < 0 ? -1 : ::fcntl(opened, F_DUPFD_CLOEXEC, aside);
    if (in < 0 || dir < 0 || exe < 0 || reportTo < 0 || null < 0 || ::setsid() < 0 || ::dup2(in, 0) < 0 ||
        ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0 || ::dup2(dir, providerRootDescriptor) < 0 ||
        ::dup3(exe, programDescriptor, O_CLOEXEC) < 0 || ::dup3(reportTo, reportDescriptor, O_CLOEXEC) < 0)
        failure = errno;
    if (reportTo < 0) reportTo = report;
    // Whatever the caller left open without close-on-exec (a pipe it waits on, a directory) stays
    // the caller's: a provider holding it would keep the caller waiting until the tunnel stops.
    if (!failure) {
        reportTo = reportDescriptor;
        if (::syscall(SYS_close_range, reportDescriptor + 1, ~0U, 0) != 0) failure = errno;
    }
    if (!failure && ::chdir("/") != 0) failure = errno;
    if (!failure) {
        ::syscall(SYS_execveat, programDescriptor, "", argv, envp, AT_EMPTY_PATH);
        // A script's interpreter reads it through its descriptor, which must then stay open.
        if (errno == ENOENT && ::fcntl(programDescriptor, F_SETFD, 0) == 0)
            ::syscall(SYS_execveat, programDescriptor, "", argv, envp, AT_EMPTY_PATH);
        failure = errno;
    }
    ssize_t written = ::write(reportTo, &failure, sizeof failure);
    (void)written;
    ::_exit(127);
}

}  // namespace

std::optional<LaunchedProvider> launchDetached(int root, const std::string& rootPath, const std::string& program)
{
    Descriptor executable(openBelow(root, program, O_PATH));
    struct stat info;
    if (!executable || ::fstat(executable.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return std::nullopt;
    Descriptor readEnd(pipeEnds[0]), writeEnd(pipeEnds[1]);
    int reportEnds[2];
    if (::pipe2(reportEnds, O_CLOEXEC) != 0) return std::nullopt;
    Descriptor reportRead(reportEnds[0]), reportWrite(reportEnds[1]);
    Environment environment(rootPath);
    std::string shownProgram = rootPath + "/" + program;
    char* argv[] = {shownProgram.data(), nullptr};
    pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0)
        becomeProvider(readEnd.get(), root, executable.get(), reportWrite.get(), argv, environment.entries.data());
    readEnd.reset();
    reportWrite.reset();
    // The child reports why it could not run the program; a closed pipe says that it runs.
    int failure = 0;
    ssize_t got;
    do got = ::read(reportRead.get(), &failure, sizeof failure);
    while (got < 0 && errno == EINTR);
    if (got > 0) {
        ::waitpid(pid, nullptr, 0);
        return std::nullopt;
    }
    LaunchedProvider provider;
    provider.pid = pid;
    provider.startTime = processStartTime(pid);
    provider.input = writeEnd.release();
    return provider;
}

bool sendLaunchDocument(LaunchedProvider& provider, std::string_view document)
{
    bool written = platform::io::writeAll(provider.input, document);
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
