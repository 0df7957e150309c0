#include "platform/install_lock.h"

#include "platform/sim/host/system_thread.h"
#include "platform/sim/state/atomic_file.h"
#include "platform/sim/state/transaction.h"

namespace platform {

// Apart from the state's own lock, which every call takes briefly: this one is held across a
// whole installation.
class InstallLock {
public:
    explicit InstallLock(sim::LockFile file) : file_(std::move(file)) {}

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
            sim::Root root = sim::ensuredRoot();
            auto file =
                sim::LockFile::acquire(root.fd(), sim::names::installLock, sim::LockFile::defaultBound, root.shown());
            if (file)
                lock = std::make_shared<InstallLock>(std::move(*file));
            else
                error = sim::stateFailure(
                    sim::LockFile::busyText(root.shown(sim::names::installLock), sim::LockFile::defaultBound));
        } catch (...) {
            error = sim::currentFailure();
        }
        handler(std::move(lock), std::move(error));
    });
}

}  // namespace platform
