// install-profile reports the connection's status as it is, not the status of a new profile.

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "boundary/run_in_virtual_time.h"
#include "bridge/velmoray_network_bridge.h"
#include "build_settings.h"
#include "fake_platform/fake_tunnel.h"

namespace json = platform::json;
using Bridge = VelmorayNetworkBridge;

namespace {

// A signed app bundle to check. The test program has no program path, and with none the bridge
// takes the current directory for its program, so the test works inside <bundle>/Contents/MacOS/.
class InstallProfileResult : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "install-profile-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        temporary = pattern;
        const auto contents = temporary / "Velmoray Network.app" / "Contents";
        std::filesystem::create_directories(
            contents / "Library" / "SystemExtensions" /
            (std::string(build_settings::packetTunnelBundleIdentifier) + ".systemextension"));
        std::ofstream(contents / "embedded.provisionprofile") << "profile";
        std::filesystem::create_directories(contents / "MacOS" / "VelmorayNetworkBridge");
        char cwd[PATH_MAX];
        ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
        previousDirectory = cwd;
        ASSERT_EQ(::chdir((contents / "MacOS" / "VelmorayNetworkBridge").c_str()), 0);
        fake::setActivationsSucceed(true);
    }
    void TearDown() override
    {
        fake::setActivationsSucceed(false);
        fake::preferences() = {};
        EXPECT_EQ(::chdir(previousDirectory.c_str()), 0);
        std::filesystem::remove_all(temporary);
    }

    std::filesystem::path temporary;
    std::string previousDirectory;
};

}  // namespace

TEST_F(InstallProfileResult, ReportsTheConnectionsStatus)
{
    struct Case {
        int status;
        const char* name;
    };
    const Case cases[] = {{Bridge::connected, "connected"},
                          {Bridge::reasserting, "reasserting"},
                          {Bridge::disconnected, "disconnected"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake::VirtualClock clock(1'700'000'000.0);
        fake::Tunnel tunnel;
        tunnel.status = [status = c.status](int) { return status; };
        platform::ne::VpnProtocol protocol;
        protocol.providerBundleIdentifier = build_settings::packetTunnelBundleIdentifier;
        fake::preferences().managers = std::vector{fake::makeManager(tunnel, protocol)};

        const Ended<Bridge::Result> ended = runInVirtualTime(clock, Bridge::installProfileCommand({}));
        ASSERT_TRUE(ended.value) << ended.failure.value_or("");
        EXPECT_EQ(json::write(*ended.value), std::string(R"({"enabled":true,"installed":true,"status":")") + c.name +
                                                 R"(","statusCode":)" + std::to_string(c.status) + "}");
    }
}
