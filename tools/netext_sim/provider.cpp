#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>

#include "build_settings.h"
#include "command.h"
#include "platform/sim/host/directory_tree.h"
#include "platform/sim/host/process_identity.h"
#include "platform/sim/state/atomic_file.h"
#include "platform/sim/state/provider_messages.h"
#include "platform/sim/state/provider_status_path.h"

namespace netext_sim {

namespace {

using Change = std::function<void(sim::State&)>;

// A reply is held in memory whole by every bridge that gets it.
constexpr size_t largestReply = 64 * 1024 * 1024;
// Twice what a bridge reads of a status file, so that one past its limit can be set too.
constexpr size_t largestStatusFile = 256 * 1024 * 1024;

// How long a signalled provider may take to end or to stop; it takes a moment.
constexpr std::chrono::seconds signalBound{5};

// The file's bytes as they are now. Not blocking on a FIFO, and bounded, as the file may be
// anything.
std::string copiedBytes(const std::string& path, const std::string& name, size_t largest, const char* largestText)
{
    auto refused = [&](const std::string& reason) { return Failure{"cannot read " + name + ": " + reason}; };
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw refused(std::strerror(errno));
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        throw refused("not a regular file");
    }
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            int saved = errno;
            ::close(fd);
            throw refused(std::strerror(saved));
        }
        if (got == 0) break;
        if (bytes.size() + static_cast<size_t>(got) > largest) {
            ::close(fd);
            throw refused(std::string("larger than ") + largestText);
        }
        bytes.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return bytes;
}

void removeReplyCopy(const sim::Root& root)
{
    if (::unlinkat(root.fd(), sim::names::providerReply, 0) != 0 && errno != ENOENT)
        throw Failure{std::string("cannot remove the copied reply file: ") + std::strerror(errno)};
}

Change reply(const Arguments& arguments)
{
    arguments.expectCount(2, "provider reply");
    const std::string& word = arguments[1];
    if (word == "none" || word == "live" || word == "silent") {
        auto mode = word == "none"   ? sim::ProviderReply::none
                    : word == "live" ? sim::ProviderReply::live
                                     : sim::ProviderReply::silent;
        return [mode](sim::State& state) {
            state.controls().providerReply = mode;
            // Only once no call can be told to use it.
            state.commit();
            removeReplyCopy(state.root());
        };
    }
    if (arguments.bytes(1).empty()) throw BadCall{"provider reply needs none, live, silent or a FILE"};
    // Copied now, before the lock: later changes of the file do not count.
    return [bytes = copiedBytes(arguments.bytes(1), word, largestReply, "64 MiB")](sim::State& state) {
        const sim::Root& root = state.root();
        sim::writeFileAtomically(root.fd(), sim::names::providerReply, bytes, root.shown());
        state.controls().providerReply = sim::ProviderReply::file;
    };
}

Change failStart(const Arguments& arguments)
{
    arguments.expectCount(2, "provider fail-start");
    // The provider reports the text as its error, and an empty one would read as none.
    if (arguments[1].empty()) throw BadCall{"provider fail-start needs a TEXT that is not empty, or none"};
    std::optional<std::string> text;
    if (arguments[1] != "none") text = arguments[1];
    return [text](sim::State& state) { state.controls().providerFailStart = text; };
}

Change connectDelay(const Arguments& arguments)
{
    arguments.expectCount(2, "provider connect-delay");
    std::int64_t delay = integer(arguments[1], "MS");
    if (delay < 0 || delay > sim::Controls::longestConnectDelayMs)
        throw BadCall{"MS must be from 0 to " + std::to_string(sim::Controls::longestConnectDelayMs)};
    return [delay](sim::State& state) { state.controls().connectDelayMs = delay; };
}

// Written under the lock, as the provider writes it, so the temporaries of killed writers are
// swept the same way.
Change statusFile(const Arguments& arguments)
{
    arguments.expectCount(2, "provider status-file");
    const std::string directory =
        sim::names::groupContainer(build_settings::appGroupIdentifier) + "/" + sim::providerStatusDirectory();
    if (arguments[1] == "none") {
        return [directory](sim::State& state) {
            const sim::Root& root = state.root();
            sim::Descriptor folder(sim::openDirectoryBelow(root.fd(), directory));
            if (!folder) {
                if (errno == ENOENT) return;
                throw Failure{"cannot open " + root.shown(directory) + ": " + std::strerror(errno)};
            }
            if (::unlinkat(folder.get(), sim::providerStatusFile, 0) != 0 && errno != ENOENT)
                throw Failure{"cannot remove " + root.shown(directory + "/" + sim::providerStatusFile) + ": " +
                              std::strerror(errno)};
        };
    }
    if (arguments.bytes(1).empty()) throw BadCall{"provider status-file needs a FILE or none"};
    return [directory,
            bytes = copiedBytes(arguments.bytes(1), arguments[1], largestStatusFile, "256 MiB")](sim::State& state) {
        const sim::Root& root = state.root();
        sim::Descriptor made = sim::makeDirectories(root.fd(), directory, 0700, root.shown());
        sim::removeStaleTemporaries(made.get(), {sim::providerStatusFile});
        sim::writeFileAtomically(made.get(), sim::providerStatusFile, bytes, root.shown(directory));
    };
}

// The recorded provider, and only that process: a pid that another process took is left alone.
Change signalled(const std::string& action)
{
    return [action](sim::State& state) {
        state.reconcileProvider();
        const sim::ProviderRecord& record = state.tunnel().provider;
        std::optional<sim::ProcessHandle> process;
        if (record.running()) process = sim::ProcessHandle::open(*record.pid, record.startTime);
        if (!process) throw Failure{"no provider is running"};
        int number = action == "crash" ? SIGKILL : action == "hang" ? SIGSTOP : SIGCONT;
        if (!process->signal(number))
            throw Failure{"cannot signal the provider " + std::to_string(*record.pid) + ": " + std::strerror(errno)};
        if (action == "crash") {
            if (!process->waitUntilEnded(signalBound))
                throw Failure{"the provider " + std::to_string(*record.pid) + " did not end within 5 s"};
            // Recorded as the system finds a crash: it exited unexpectedly.
            state.reconcileProvider();
        } else if (action == "hang" && !process->waitUntilStopped(signalBound)) {
            throw Failure{"the provider " + std::to_string(*record.pid) + " did not stop within 5 s"};
        }
    };
}

Change parsed(const Arguments& arguments)
{
    if (arguments.empty()) return {};
    const std::string& action = arguments[0];
    if (action == "reply") return reply(arguments);
    if (action == "fail-start") return failStart(arguments);
    if (action == "connect-delay") return connectDelay(arguments);
    if (action == "status-file") return statusFile(arguments);
    if (action == "crash" || action == "hang" || action == "resume") {
        arguments.expectCount(1, "provider " + action);
        return signalled(action);
    }
    throw BadCall{"unknown provider command: " + action};
}

}  // namespace

json::Value provider(Arguments arguments)
{
    Change change = parsed(arguments);
    auto answer = [&](sim::State& state) -> json::Value {
        if (change) change(state);
        state.reconcileProvider();
        const sim::ProviderRecord& record = state.tunnel().provider;
        const sim::Controls& controls = state.controls();
        return {{"running", record.running()},
                {"pid", record.running() ? json::Value(*record.pid) : json::Value()},
                {"messages", sim::providerMessages(state.root())},
                {"failedMessages", sim::failedProviderMessages(state.root())},
                {"reply", sim::replyWord(controls.providerReply)},
                {"failStart", controls.providerFailStart ? json::Value(*controls.providerFailStart) : json::Value()},
                {"connectDelay", controls.connectDelayMs}};
    };
    return change ? inTransaction(answer) : inReading(answer);
}

}  // namespace netext_sim
