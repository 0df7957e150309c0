// The bound on the provider's reply, exact at its boundary: a scripted provider and virtual time.

#include <gtest/gtest.h>

#include "boundary/run_in_virtual_time.h"
#include "bridge/velmoray_network_bridge.h"
#include "fake_platform/fake_tunnel.h"

using namespace std::chrono_literals;
using Bridge = VelmorayNetworkBridge;

// Each case has its own clock and tunnel, so its end time counts from zero. The bound shows in the
// end time as well as in the text: a reply due at 10001 ms leaves the operation ending at 10 s
// with the failure. That late reply comes due in the hour runInVirtualTime still waits, while this
// case's tunnel exists.
TEST(ProviderLogLimits, ReplyIsAwaitedForTenSeconds)
{
    const std::string noLog = "Packet Tunnel did not return its log";
    struct Case {
        const char* name;
        // Without a value the tunnel never answers; 0 ms with an empty reply is an answer that
        // carries no data.
        std::optional<std::chrono::nanoseconds> replyAfter;
        std::optional<std::string> reply;
        std::optional<std::string> text;
        std::string failure;
        std::chrono::nanoseconds endsAt;
    };
    const Case cases[] = {
        {"a reply just inside the bound", 9999ms, "line one\n", "line one\n", "", 9999ms},
        {"a reply just after the bound", 10001ms, "line one\n", std::nullopt, noLog, 10s},
        {"no answer at all", std::nullopt, std::nullopt, std::nullopt, noLog, 10s},
        {"an answer without data", 0ms, std::nullopt, std::nullopt, noLog, 0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::VirtualClock clock(1'700'000'000.0);
        fake::Tunnel tunnel;
        tunnel.replyAfter = c.replyAfter;
        tunnel.reply = c.reply;
        const Ended<std::string> ended =
            runInVirtualTime(clock, Bridge::providerLog(fake::makeManager(tunnel), "read-log", "tun"));
        EXPECT_EQ(ended.value, c.text);
        EXPECT_EQ(ended.failure.value_or(""), c.failure);
        EXPECT_EQ(ended.at, c.endsAt);
        // One message even when the wait runs out: the request is not repeated.
        EXPECT_EQ(tunnel.sentMessages.size(), 1u);
    }
}
