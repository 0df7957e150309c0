// install-profile reports the connection's status as it is, not the status of a new profile.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "boundary/run_in_virtual_time.h"
#include "bridge/velmoray_network_bridge.h"
#include "build_settings.h"
#include "fake_platform/fake_extension_service.h"
#include "fake_platform/fake_tunnel.h"
#include "platform/process.h"
#include "scratch_directory.h"

namespace json = platform::json;
using Bridge = VelmorayNetworkBridge;

namespace {

// A signed app bundle to check, around the program path the bridge is given.
class InstallProfileResult : public testing::Test {
protected:
    // Builds the bundle on disk before any command runs, because the checks of an installation
    // start from the program's path and look at the directories around it.
    void SetUp() override
    {
        const auto contents = temporary / "Velmoray Network.app" / "Contents";
        // The extension's directory is named after the bundle identifier from the build settings,
        // so it follows a change there.
        std::filesystem::create_directories(
            contents / "Library" / "SystemExtensions" /
            (std::string(build_settings::packetTunnelBundleIdentifier) + ".systemextension"));
        std::ofstream(contents / "embedded.provisionprofile") << "profile";
        std::filesystem::create_directories(contents / "MacOS");
        program = (contents / "MacOS" / "VelmorayNetworkBridge").string();
        char* arguments[] = {program.data(), nullptr};
        platform::process::recordArguments(1, arguments);
        fake::extensionService().policy = fake::ExtensionService::Policy::complete;
    }
    void TearDown() override
    {
        // These fakes and the recorded arguments are global and outlive the fixture, so they are
        // put back to their defaults for the next test.
        fake::extensionService() = {};
        fake::preferences() = {};
        platform::process::recordArguments(0, nullptr);
    }

    // Must stay declared before the path below, since members are initialised in the order of
    // their declaration.
    ScratchDirectory scratchDirectory{"install-profile"};
    const std::filesystem::path temporary = scratchDirectory.path();
    std::string program;
};

}  // namespace

TEST_F(InstallProfileResult, ReportsTheConnectionsStatus)
{
    struct Case {
        int status;
        const char* name;
    };
    // Two of the three are not the disconnected state that a fresh profile would have, so an
    // answer with a fixed status would fail.
    const Case cases[] = {{Bridge::connected, "connected"},
                          {Bridge::reasserting, "reasserting"},
                          {Bridge::disconnected, "disconnected"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::VirtualClock clock(1'700'000'000.0);
        fake::Tunnel tunnel;
        // The fake gives the same status however often it is asked. The value is captured by copy.
        tunnel.status = [status = c.status](int) { return status; };
        platform::ne::VpnProtocol protocol;
        // The matching identifier marks the manager as the app's own, so the command finds an
        // existing profile.
        protocol.providerBundleIdentifier = build_settings::packetTunnelBundleIdentifier;
        // Assigning the list replaces the manager of the previous case, whose tunnel no longer
        // exists.
        fake::preferences().managers = std::vector{fake::makeManager(tunnel, protocol)};

        const Ended<Bridge::Result> ended = runInVirtualTime(clock, Bridge::installProfileCommand({}));
        // A command that failed has no value, so its failure text is printed, and the test stops
        // before reading the result.
        ASSERT_TRUE(ended.value) << ended.failure.value_or("");
        EXPECT_EQ(json::write(*ended.value), std::string(R"({"enabled":true,"installed":true,"status":")") + c.name +
                                                 R"(","statusCode":)" + std::to_string(c.status) + "}");
    }
}
