#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "platform/network_extension.h"
#include "platform/sim/host/system_thread.h"
#include "platform/sim/state/state_errors.h"
#include "platform/utf8.h"

namespace platform::ne {

// What ties a manager object to its saved configuration.
struct ManagerBacking {
    std::optional<std::string> identifier;
    std::int64_t revision = 0;
    TunnelProviderManager* manager = nullptr;
};

}  // namespace platform::ne

namespace sim {

// The store's failure with its cause; a root's path need not be text, the description must be.
inline platform::SystemError storeError(const std::exception& problem)
{
    platform::SystemError error = vpnError(5);
    error.description += ' ';
    error.description += platform::utf8::decodeLossy(problem.what());
    return error;
}

}  // namespace sim
