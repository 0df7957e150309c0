/*
 * Answers the status command: the manager lookup yields the connection's status, which the report
 * joins with the provider's status file when that can be read.
 */
#include "bridge/velmoray_network_bridge.h"

const char* VelmorayNetworkBridge::statusName(int status)
{
    switch (status) {
    case invalid:
        return "invalid";
    case disconnected:
        return "disconnected";
    case connecting:
        return "connecting";
    case connected:
        return "connected";
    case reasserting:
        return "reasserting";
    case disconnecting:
        return "disconnecting";
    // A value outside 0 to 5 stays visible in statusCode.
    default:
        return "unknown";
    }
}

VelmorayNetworkBridge::Result VelmorayNetworkBridge::statusOutput(int status, const Manager& manager)
{
    Result report;
    report["status"] = statusName(status);
    report["statusCode"] = status;
    report["installed"] = manager != nullptr;
    report["enabled"] = manager ? manager->properties().enabled : false;
    // Without a readable status file the member is absent, not null.
    if (auto diagnostics = providerDiagnostics()) report["diagnostics"] = std::move(*diagnostics);
    return report;
}

VelmorayNetworkBridge::Task<VelmorayNetworkBridge::Result> VelmorayNetworkBridge::statusCommand(const Payload&)
{
    Manager manager = co_await loadManager(true);
    // No manager gives statusCode 1, with installed and enabled false.
    int status = manager ? manager->connection().status() : disconnected;
    co_return statusOutput(status, manager);
}
