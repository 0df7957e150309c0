#include <signal.h>

#include <filesystem>

#include "command.h"
#include "platform/sim/host/directory_tree.h"
#include "platform/sim/state/sim_root.h"
#include "platform/sim/state/sim_state.h"

namespace netext_sim {

namespace fs = std::filesystem;

json::Value reset(Arguments arguments)
{
    arguments.expectCount(0, "reset");
    std::string root = sim::rootPath();
    sim::LockedRoot locked(root);
    locked.reconcileProvider();
    const sim::ProviderRecord& provider = locked.tunnel().provider;
    if (provider.running() && sim::processAlive(*provider.pid, provider.startTime))
        ::kill(static_cast<pid_t>(*provider.pid), SIGKILL);
    // The lock file stays so that processes waiting on it keep one lock.
    for (const auto& entry : fs::directory_iterator(root))
        if (entry.path().filename() != "lock") sim::removeTree(entry.path().string());
    locked.discard();
    return {{"root", sim::displayPath(root)}};
}

}  // namespace netext_sim
