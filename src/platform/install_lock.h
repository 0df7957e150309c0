#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "platform/system_error.h"

namespace platform {

// An advisory lock that serialises the profile installations of every bridge on the system: the
// lookup of a profile and the save of a new one are one step for the others. Held while the last
// pointer to it lives; the system drops it when its holder dies.
class InstallLock;

using InstallLockHandler = std::function<void(std::shared_ptr<InstallLock> lock, std::optional<SystemError> error)>;

// Takes the lock away from the calling thread, waiting at most 10 s for another holder. The
// handler then runs once, on any thread, with the held lock, or with no lock and the error
// ("NEVPNErrorDomain" code 5 when the wait ran out).
void acquireInstallLock(InstallLockHandler handler);

}  // namespace platform
