/*
 * Polls the connection until it shows the status a command expects, and throws a BridgeError when
 * it does not get there. Waiting for connected is the harder case, because disconnected is seen
 * both before a start takes hold and after it has failed. startHasFailed tells the two apart by
 * earlier progress, the provider's status file and the time passed. The revision check rests on
 * profileRevision, which startupFailure uses too.
 */
#include <chrono>

#include "bridge/answer_texts.h"
#include "bridge/velmoray_network_bridge.h"
#include "platform/clock.h"

namespace json = platform::json;

namespace {

using Bridge = VelmorayNetworkBridge;

// 80 polls with 250 ms after each bound a wait to about 20 seconds, plus the time the polls
// themselves take.
constexpr int pollsPerWait = 80;
constexpr auto pauseBetweenPolls = std::chrono::milliseconds(250);
constexpr double gracePeriod = 3.0;

// Whether the provider's status file reports an error written for this start attempt.
bool freshProviderError(const json::Object& file, std::optional<double> startedAt)
{
    const json::Value* state = Bridge::typedMember(file, "state", &json::Value::is_string);
    return state && *state == "error" && Bridge::writtenSince(file, startedAt);
}

// At a poll that sees disconnected while connected is expected: whether the start has visibly
// failed, rather than not having begun yet.
bool startHasFailed(const Bridge::Manager& manager, std::optional<double> startedAt, bool progressed)
{
    if (progressed) return true;
    // With a start at 100.0, a poll at 102.9 is not stale and one at 103.0 is; without a start
    // time nothing becomes stale.
    bool stale = startedAt && platform::clock::now() - *startedAt >= gracePeriod;
    auto file = Bridge::providerDiagnostics();
    if (!file || !freshProviderError(*file, startedAt)) return stale;
    auto fileRevision = Bridge::integralMember(*file, "configRevision");
    auto installed = Bridge::profileRevision(manager);
    // Stricter than startupFailure: two absent revisions do not match here, so such an error ends
    // the wait only after the grace period.
    return (fileRevision && installed && *fileRevision == *installed) || stale;
}

}  // namespace

std::optional<std::int64_t> VelmorayNetworkBridge::profileRevision(const Manager& manager)
{
    const auto& protocol = manager->properties().protocolConfiguration;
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
        // Goes straight to the final report instead of using up the remaining polls.
        if (status == invalid) break;
        // Kept across polls, so connecting followed by disconnected fails at once, without the
        // grace period.
        if (expected == connected && (status == connecting || status == reasserting)) progressed = true;
        if (expected == connected && status == disconnected && startHasFailed(manager, startedAt, progressed)) {
            // Awaited into a local first: GCC 12 frees the awaited text twice when the co_await
            // sits inside the throw expression.
            std::string message = co_await startupFailure(manager, disconnected, startedAt, true);
            throw BridgeError{message};
        }
        co_await platform::pauseFor(pauseBetweenPolls);
    }
    int last = connection.status();
    if (expected == connected) {
        std::string message = co_await startupFailure(manager, last, startedAt, true);
        throw BridgeError{message};
    }
    throw BridgeError{answer_texts::message("status-timeout.lead") + std::to_string(expected) +
                      answer_texts::message("status-timeout.got") + std::to_string(last)};
}
