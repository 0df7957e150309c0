#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/network_extension.h"

namespace platform::ne {

// What ties a manager object to its saved configuration.
struct ManagerBacking {
    std::optional<std::string> identifier;
    std::int64_t revision = 0;
    // The manager itself, for calls on the caller's thread, which the manager's owner makes.
    TunnelProviderManager* manager = nullptr;
    // The same for a system thread, which must keep the manager alive while it writes to it.
    std::weak_ptr<TunnelProviderManager> self;
};

}  // namespace platform::ne
