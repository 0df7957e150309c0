#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "command.h"
#include "platform/sim/state/atomic_file.h"
#include "platform/sim/state/provider_messages.h"

namespace netext_sim {

namespace {

using Change = std::function<void(sim::State&)>;

// A reply is held in memory whole by every bridge that gets it.
constexpr size_t largestReply = 64 * 1024 * 1024;

// The reply file's bytes as they are now. Not blocking on a FIFO, and bounded, as the file may be
// anything.
std::string replyBytes(const std::string& path, const std::string& name)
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
        if (bytes.size() + static_cast<size_t>(got) > largestReply) {
            ::close(fd);
            throw refused("larger than 64 MiB");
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
    return [bytes = replyBytes(arguments.bytes(1), word)](sim::State& state) {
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

}  // namespace

json::Value provider(Arguments arguments)
{
    Change change;
    if (!arguments.empty()) {
        if (arguments[0] == "reply")
            change = reply(arguments);
        else if (arguments[0] == "fail-start")
            change = failStart(arguments);
        else
            throw BadCall{"unknown provider command: " + arguments[0]};
    }
    return inTransaction([&](sim::State& state) -> json::Value {
        if (change) change(state);
        state.reconcileProvider();
        const sim::ProviderRecord& record = state.tunnel().provider;
        return {{"running", record.running()},
                {"pid", record.running() ? json::Value(*record.pid) : json::Value()},
                {"messages", sim::providerMessages(state.root())},
                {"failedMessages", sim::failedProviderMessages(state.root())}};
    });
}

}  // namespace netext_sim
