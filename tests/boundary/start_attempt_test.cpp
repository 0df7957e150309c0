// What counts as this start attempt's provider error: one written while the start request is
// handled does, so the start time is read before the request.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "boundary/run_in_virtual_time.h"
#include "bridge/velmoray_network_bridge.h"
#include "build_settings.h"
#include "fake_platform/fake_tunnel.h"
#include "scratch_directory.h"

using namespace std::chrono_literals;
using Bridge = VelmorayNetworkBridge;
namespace json = platform::json;

namespace {

class StartAttempt : public testing::Test {
protected:
    void SetUp() override
    {
        statusFile = container / "Library" / "Application Support" / build_settings::displayName;
        std::filesystem::create_directories(statusFile);
        statusFile /= "provider-status.json";
        fake::setAppGroupContainer(container.string());
    }
    void TearDown() override
    {
        fake::setAppGroupContainer(std::nullopt);
        fake::preferences() = {};
    }

    ScratchDirectory scratchDirectory{"start-attempt"};
    const std::filesystem::path container = scratchDirectory.path();
    std::filesystem::path statusFile;
};

}  // namespace

TEST_F(StartAttempt, ProviderErrorWrittenDuringTheStartRequestCounts)
{
    fake::VirtualClock clock(1'700'000'000.0);
    fake::Tunnel tunnel;
    tunnel.status = [](int) { return Bridge::disconnected; };
    // The provider fails at once, in the same instant the request is handled; the request itself
    // then takes a millisecond.
    tunnel.onStart = [&] {
        std::ofstream(statusFile, std::ios::binary | std::ios::trunc)
            << R"({"state":"error","phase":"handshake","lastError":"tls refused","configRevision":7,"updatedAt":)"
            << json::write(json::Value(clock.now())) << "}";
        clock.advance(1ms);
    };
    platform::ne::VpnProtocol protocol;
    protocol.providerBundleIdentifier = build_settings::packetTunnelBundleIdentifier;
    protocol.providerConfiguration = json::Object{{"configRevision", 7}};
    fake::preferences().managers = std::vector{fake::makeManager(tunnel, protocol)};

    const Bridge::Payload payload = {{"runtimeConfig", json::Object{{"server", "vpn.example.net"}}}};
    const Ended<Bridge::Result> ended = runInVirtualTime(clock, Bridge::startCommand(payload));

    EXPECT_EQ(tunnel.starts, 1);
    EXPECT_EQ(ended.failure.value_or("(succeeded)"),
              "VPN did not connect; system status disconnected (1); phase handshake; provider tls refused");
    // Failed at the first poll, not once the grace period had passed.
    EXPECT_EQ(ended.at, 1ms);
    EXPECT_EQ(tunnel.statusReads, (std::vector<std::chrono::nanoseconds>{0ms, 1ms}));
}
