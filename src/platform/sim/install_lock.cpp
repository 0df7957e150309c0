#include "platform/install_lock.h"

#include "platform/sim/host/system_thread.h"
#include "platform/sim/manager_backing.h"
#include "platform/sim/state/atomic_file.h"
#include "platform/sim/state/sim_root.h"
#include "platform/sim/state/state_unavailable.h"

namespace platform {

// Apart from the state's own lock, which every call takes briefly: this one is held across a
// whole installation.
class InstallLock {
public:
    explicit InstallLock(const std::string& path) : file_(path) {}

private:
    sim::LockFile file_;
};

void acquireInstallLock(InstallLockHandler handler)
{
    // On a system thread, as the system's handlers run, so the wait never holds up the main loop.
    sim::onSystemThread([handler = std::move(handler)] {
        std::shared_ptr<InstallLock> lock;
        std::optional<SystemError> error;
        try {
            std::string root = sim::rootPath();
            sim::ensureRoot(root);
            lock = std::make_shared<InstallLock>(root + "/install.lock");
        } catch (const sim::StateUnavailable& problem) {
            error = problem.systemError();
        } catch (const std::exception& problem) {
            error = sim::storeError(problem);
        }
        handler(std::move(lock), std::move(error));
    });
}

}  // namespace platform
