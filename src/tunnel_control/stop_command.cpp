#include "bridge/velmoray_network_bridge.h"

VelmorayNetworkBridge::Task<VelmorayNetworkBridge::Result> VelmorayNetworkBridge::stopCommand(const Payload&)
{
    Manager manager = co_await loadManager(false);
    if (!manager) co_return statusOutput(disconnected, nullptr);

    // The tunnel is stopped even when switching off on-demand fails; that failure is reported after.
    std::optional<platform::SystemError> deferred;
    try {
        co_await disableLegacyOnDemand(manager);
    } catch (const platform::SystemError& error) {
        deferred = error;
    }
    manager->connection().stopVPNTunnel();
    int status = co_await waitForStatus(manager, disconnected, std::nullopt);
    if (deferred) throw *deferred;
    co_return statusOutput(status, manager);
}
