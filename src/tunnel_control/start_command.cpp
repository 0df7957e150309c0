#include "bridge/answer_texts.h"
#include "bridge/velmoray_network_bridge.h"
#include "platform/clock.h"

namespace json = platform::json;

VelmorayNetworkBridge::Task<VelmorayNetworkBridge::Result> VelmorayNetworkBridge::startCommand(const Payload& payload)
{
    Manager manager = co_await loadManager(true);
    if (!manager) throw BridgeError{answer_texts::message("profile-not-installed")};

    auto runtimeConfig = payload.find("runtimeConfig");
    if (runtimeConfig == payload.end() || !runtimeConfig->second.is_object() ||
        !json::isWritable(runtimeConfig->second))
        throw BridgeError{answer_texts::message("runtime-config-missing")};
    std::map<std::string, std::string> options = {{"runtimeConfig", json::write(runtimeConfig->second)}};

    double startedAt = platform::clock::now();
    auto& connection = manager->connection();
    int status = connection.status();
    if (status != connected && status != connecting && status != reasserting) {
        std::optional<platform::SystemError> error;
        if (!connection.startVPNTunnel(options, error))
            throw error.value_or(answer_texts::systemError("start-refused"));
    }
    co_await waitForStatus(manager, connected, startedAt);
    co_return statusOutput(connection.status(), manager);
}
