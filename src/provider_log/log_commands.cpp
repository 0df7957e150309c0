#include "bridge/answer_texts.h"
#include "bridge/velmoray_network_bridge.h"

namespace {

// Both log commands run the same steps; only the action word and the result differ.
VelmorayNetworkBridge::Task<std::string> askProvider(const VelmorayNetworkBridge::Payload& payload,
                                                     const std::string& action)
{
    auto manager = co_await VelmorayNetworkBridge::loadManager(true);
    if (!manager) throw BridgeError{answer_texts::message("profile-not-installed")};
    std::string type = VelmorayNetworkBridge::logType(payload);
    co_return co_await VelmorayNetworkBridge::providerLog(manager, action, type);
}

}  // namespace

VelmorayNetworkBridge::Task<VelmorayNetworkBridge::Result> VelmorayNetworkBridge::readLogCommand(const Payload& payload)
{
    std::string log = co_await askProvider(payload, "read-log");
    // Not from an initializer list, whose elements are copied: a log may be many megabytes.
    Result result;
    result.emplace("log", std::move(log));
    co_return result;
}

VelmorayNetworkBridge::Task<VelmorayNetworkBridge::Result>
VelmorayNetworkBridge::clearLogCommand(const Payload& payload)
{
    co_await askProvider(payload, "clear-log");
    co_return Result{};
}
