#include "platform/process.h"

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <atomic>
#include <cerrno>

#include "platform/secret_erase.h"
#include "platform/utf8.h"
#include "platform/write_all.h"

namespace platform::process {

namespace {

std::vector<std::string>& argumentStore()
{
    static std::vector<std::string> store;
    return store;
}

std::atomic<void (*)()> beforeExit{nullptr};

std::string& programPathStore()
{
    static std::string store;
    return store;
}

// A bare name was found through PATH, not in the working directory, so only the program that runs
// can say where it is; the working directory may be anybody's.
std::string runningProgramPath(const char* argv0)
{
    if (std::strchr(argv0, '/')) return argv0;
#ifdef __APPLE__
    char path[PATH_MAX];
    uint32_t size = sizeof path;
    if (_NSGetExecutablePath(path, &size) == 0) return path;
#else
    char path[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
    if (length > 0 && static_cast<size_t>(length) < sizeof path) return std::string(path, static_cast<size_t>(length));
#endif
    // Never the working directory's: no path, so no bundle.
    return "";
}

// The start request carries secrets: a core file or another process of the user reading this
// one's memory would hold them.
void keepMemoryPrivate()
{
    const struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
#ifdef __linux__
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

}  // namespace

void run(int argc, char** argv, std::function<Task<void>()> entry)
{
    // A reader that went away must not kill the process before it has ended its run.
    std::signal(SIGPIPE, SIG_IGN);
    recordArguments(argc, argv);
    keepMemoryPrivate();
    spawn(entry());
    MainLoop::shared().run();
    exit(0);
}

void recordArguments(int argc, char** argv)
{
    auto& store = argumentStore();
    store.clear();
    store.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i) store.push_back(utf8::decodeLossy(argv[i]));
    programPathStore() = argc > 0 && argv[0] ? runningProgramPath(argv[0]) : "";
}

const std::vector<std::string>& arguments() { return argumentStore(); }

const std::string& programPath() { return programPathStore(); }

std::string readStandardInputToEnd()
{
    // Straight into the string: a large buffer on the stack would cost page faults of its own, and
    // so would a first one of many pages, when most requests are a few hundred bytes.
    std::string data(1024, '\0');
    size_t have = 0;
    for (;;) {
        if (have == data.size()) {
            // Grown by hand, so that what was read so far (a runtime configuration's secrets) does
            // not stay behind in the memory given back.
            std::string larger(data.size() * 2, '\0');
            std::memcpy(larger.data(), data.data(), have);
            secret::erase(data);
            data.swap(larger);
        }
        ssize_t got = ::read(STDIN_FILENO, data.data() + have, data.size() - have);
        if (got > 0) {
            have += static_cast<size_t>(got);
        } else if (got == 0) {
            data.resize(have);
            return data;
        } else if (errno == EINTR) {
            continue;
        } else if ((errno == EAGAIN || errno == EWOULDBLOCK) && io::waitUntilReady(STDIN_FILENO, POLLIN)) {
            // A non-blocking pipe whose writer has not written yet: its end is still to come.
            continue;
        } else {
            // What was read so far may be a payload cut short: never take it for the whole.
            const int error = errno;
            throw SystemError{"NSPOSIXErrorDomain", error,
                              std::string("Cannot read standard input: ") + std::strerror(error)};
        }
    }
}

bool writeStandardOutput(std::string_view bytes) { return io::writeAll(STDOUT_FILENO, bytes); }

bool writeStandardError(std::string_view bytes) { return io::writeAll(STDERR_FILENO, bytes); }

void exit(int status)
{
    if (auto wait = beforeExit.load()) wait();
    // No static destructors: handler threads of the system may still be running.
    ::_exit(status);
}

void setBeforeExit(void (*wait)()) { beforeExit.store(wait); }

}  // namespace platform::process
