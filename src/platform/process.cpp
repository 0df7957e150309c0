#include "platform/process.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <atomic>
#include <cerrno>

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

}  // namespace

void run(int argc, char** argv, std::function<Task<void>()> entry)
{
    // A reader that went away must not kill the process before it has ended its run.
    std::signal(SIGPIPE, SIG_IGN);
    auto& store = argumentStore();
    store.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i) store.push_back(utf8::decodeLossy(argv[i]));
    if (argc > 0 && argv[0]) programPathStore() = argv[0];
    spawn(entry());
    MainLoop::shared().run();
    exit(0);
}

const std::vector<std::string>& arguments() { return argumentStore(); }

const std::string& programPath() { return programPathStore(); }

std::string readStandardInputToEnd()
{
    // Straight into the string: a large buffer on the stack would cost page faults of its own.
    std::string data(4096, '\0');
    size_t have = 0;
    for (;;) {
        if (have == data.size()) data.resize(data.size() * 2);
        ssize_t got = ::read(STDIN_FILENO, data.data() + have, data.size() - have);
        if (got > 0) {
            have += static_cast<size_t>(got);
        } else if (got == 0) {
            data.resize(have);
            return data;
        } else if (errno != EINTR) {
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
