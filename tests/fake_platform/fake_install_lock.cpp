#include "platform/async_runtime.h"
#include "platform/install_lock.h"

// One process, one bridge: nobody else installs, so the lock is always free. The handler still
// comes later, on the loop, never inside the call.
namespace platform {

class InstallLock {};

void acquireInstallLock(InstallLockHandler handler)
{
    MainLoop::shared().post([handler = std::move(handler)] { handler(std::make_shared<InstallLock>(), std::nullopt); });
}

}  // namespace platform
