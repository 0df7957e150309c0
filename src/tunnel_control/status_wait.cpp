#include <chrono>

#include "bridge/velmoray_network_bridge.h"
#include "platform/clock.h"

namespace json = platform::json;

namespace {

constexpr int pollsPerWait = 80;
constexpr auto pauseBetweenPolls = std::chrono::milliseconds(250);
constexpr double gracePeriod = 3.0;

// Whether the provider's status file reports an error written for this start attempt.
bool freshProviderError(const json::Object& file, std::optional<double> startedAt)
{
    const json::Value* state = VelmorayNetworkBridge::typedMember(file, "state", &json::Value::is_string);
    const json::Value* updatedAt = VelmorayNetworkBridge::typedMember(file, "updatedAt", &json::Value::is_number);
    return state && *state == "error" && updatedAt && updatedAt->get<double>() >= startedAt.value_or(0.0);
}

}  // namespace

std::optional<std::int64_t> VelmorayNetworkBridge::profileRevision(const Manager& manager)
{
    const auto& protocol = manager->protocolConfiguration;
    if (!protocol || !protocol->isTunnelProviderProtocol() || !protocol->providerConfiguration) return std::nullopt;
    return integralMember(*protocol->providerConfiguration, "configRevision");
}

VelmorayNetworkBridge::Task<int> VelmorayNetworkBridge::waitForStatus(const Manager& manager, int expected,
                                                                     std::optional<double> startedAt)
{
    auto& connection = manager->connection();
    bool progressed = false;
    for (int poll = 0; poll < pollsPerWait; ++poll) {
        int status = connection.status();
        if (status == expected) co_return status;
        if (status == invalid) break;
        if (expected == connected) {
            if (status == connecting || status == reasserting) progressed = true;
            if (status == disconnected) {
                bool stale = startedAt && platform::clock::now() - *startedAt >= gracePeriod;
                bool failed = progressed;
                if (!failed) {
                    auto file = providerDiagnostics();
                    if (file && freshProviderError(*file, startedAt)) {
                        auto fileRevision = integralMember(*file, "configRevision");
                        auto installed = profileRevision(manager);
                        failed = (fileRevision && installed && *fileRevision == *installed) || stale;
                    } else {
                        failed = stale;
                    }
                }
                if (failed) {
                    // Awaited into a local first: GCC 12 frees the awaited text twice when the
                    // co_await sits inside the throw expression.
                    std::string message = co_await startupFailure(manager, disconnected, startedAt, true);
                    throw BridgeError{message};
                }
            }
        }
        co_await platform::pauseFor(pauseBetweenPolls);
    }
    int last = connection.status();
    if (expected == connected) {
        std::string message = co_await startupFailure(manager, last, startedAt, true);
        throw BridgeError{message};
    }
    throw BridgeError{"Timed out waiting for VPN status " + std::to_string(expected) + "; got " +
                      std::to_string(last)};
}
