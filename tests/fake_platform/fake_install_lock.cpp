#include "platform/install_lock.h"

// One process, one bridge: nobody else installs, so the lock is always free.
namespace platform {

class InstallLock {};

void acquireInstallLock(InstallLockHandler handler) { handler(std::make_shared<InstallLock>(), std::nullopt); }

}  // namespace platform
