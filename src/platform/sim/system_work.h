#pragma once

#include <functional>
#include <optional>

#include "platform/system_error.h"

namespace sim {

// The rule for a request that a synchronous call (a start, a stop, a provider message) found the
// lock busy for: the system takes it on. It runs on a system thread, which waits for the lock
// within the lock's bound, and the process does not end before it is done, even when its caller
// has already answered. What it returns, or throws, as its failure goes to `record`, which puts it
// where the caller and netext-sim see it; it is never dropped.
void takeOn(std::function<std::optional<platform::SystemError>()> request,
            std::function<void(const platform::SystemError&)> record);

}  // namespace sim
