#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/network_extension.h"
#include "platform/system_error.h"

namespace fake {

// The system's side of one tunnel configuration, as a test scripts it. Everything it does runs on
// the main loop, so under a VirtualClock a whole exchange is deterministic.
struct Tunnel {
    // The raw status at each read, by the read's number (1 for the first).
    std::function<int(int read)> status = [](int) { return 1; };
    std::optional<platform::SystemError> lastDisconnectError;
    bool providerSession = true;

    // The provider's answer to a message: the reply (none for an answer without data) after the
    // delay; no delay means the provider never answers.
    std::optional<std::chrono::nanoseconds> replyAfter = std::chrono::nanoseconds(0);
    std::optional<std::string> reply = std::string();
    // When set, sending is refused with this error.
    std::optional<platform::SystemError> sendError;
    // Runs while the start request is handled, as the provider would begin its start then.
    std::function<void()> onStart;
    // When set, starting is refused with this error; the request is still counted.
    std::optional<platform::SystemError> startError;
    // False once the configuration is gone from the store: reloading it fails with
    // NEVPNErrorDomain 6.
    bool inStore = true;

    // What the bridge did, with the clock's elapsed time of each status read.
    std::vector<std::chrono::nanoseconds> statusReads;
    std::vector<std::string> sentMessages;
    int starts = 0;
    int stops = 0;
};

// A manager backed by the scripted tunnel, which must outlive it.
platform::ne::TunnelProviderManager::Pointer makeManager(Tunnel& tunnel,
                                                         std::optional<platform::ne::VpnProtocol> protocol = {});

// What loadAllFromPreferences reports: the saved managers, none, or an error; and the errors that
// every save and every reload fail with while they are set.
struct Preferences {
    std::optional<std::vector<platform::ne::TunnelProviderManager::Pointer>> managers;
    std::optional<platform::SystemError> error;
    std::optional<platform::SystemError> saveError;
    std::optional<platform::SystemError> reloadError;
};
Preferences& preferences();

// The directory readAppGroupFile reads below, for any group; none by default.
void setAppGroupContainer(std::optional<std::string> path);

}  // namespace fake
