#pragma once

#include <set>
#include <string>

#include "platform/system_error.h"

namespace fake {

// How the test backend decides activation requests. Every delegate callback comes on the main
// loop, after the submission returned.
struct ExtensionService {
    enum class Policy { fail, complete, approval, reboot };
    Policy policy = Policy::fail;
    platform::SystemError failure{"OSSystemExtensionErrorDomain", 1, "The test backend activates no extension."};
    // An identifier activated before makes the next request ask whether to replace it.
    std::set<std::string> activated;
};
ExtensionService& extensionService();

// The user approves the request that waits for it: it completes.
void approvePendingRequest();

}  // namespace fake
