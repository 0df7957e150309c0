#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "command.h"
#include "platform/sim/host/directory_tree.h"
#include "platform/sim/host/process_identity.h"

namespace netext_sim {

namespace {

// The names directly in the root, read through its descriptor.
std::vector<std::string> namesIn(const sim::Root& root)
{
    std::vector<std::string> names;
    int listed = ::openat(root.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = listed < 0 ? nullptr : ::fdopendir(listed);
    if (!listing) {
        if (listed >= 0) ::close(listed);
        throw Failure{"cannot list " + root.shown() + ": " + std::strerror(errno)};
    }
    while (const dirent* entry = ::readdir(listing)) names.emplace_back(entry->d_name);
    ::closedir(listing);
    return names;
}

}  // namespace

json::Value reset(Arguments arguments)
{
    arguments.expectCount(0, "reset");
    return inTransaction([](sim::State& state) -> json::Value {
        const sim::Root& root = state.root();
        const sim::ProviderRecord provider = state.tunnel().provider;
        if (provider.running())
            if (auto process = sim::ProcessHandle::open(*provider.pid, provider.startTime)) process->signal(SIGKILL);
        // Only what the system made goes: the root may be somebody's folder too. The lock file
        // stays so that processes waiting on it keep one lock, and the marker with it.
        for (const std::string& name : namesIn(root))
            if (sim::isOwnName(name) && name != sim::names::lock && name != sim::names::marker)
                sim::removeTree(root.fd(), name, root.shown());
        return {{"root", root.shown()}};
    });
}

}  // namespace netext_sim
