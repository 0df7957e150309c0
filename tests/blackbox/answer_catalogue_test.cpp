// Answers of the simulated system's own failures, as the bridge writes them, classified through
// docs/answers.json alone.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "answers/answer_catalogue.h"
#include "harness.h"

namespace blackbox {

namespace {

namespace fs = std::filesystem;

// One failure to provoke and the entry it must find: run prepares the simulated system and returns
// the failing bridge call, and the strings are the expected id, class and cause. An empty cause
// stands for an answer in which no cause is found.
struct Flow {
    const char* name;
    std::function<RunResult()> run;
    std::string id;
    std::string answerClass;
    std::string cause;
};

}  // namespace

class AnswerCatalogueTest : public SimulatedSystem {
protected:
    RunResult start() { return bridge({"start"}, R"({"runtimeConfig":{"server":"vpn.example"}})"); }
    // The Packet Tunnel's configuration as a saved one, without install-profile's activation.
    void saveTunnelConfiguration(bool enabled)
    {
        json::Value entry = {{"identifier", "P"},
                             {"enabled", enabled},
                             {"protocol",
                              {{"class", "NETunnelProviderProtocol"},
                               {"providerBundleIdentifier", "com.velmoray.network.PacketTunnel"}}}};
        simJson({"profiles", "set"}, json::write(json::Value::array({entry})));
    }
};

TEST_F(AnswerCatalogueTest, FailuresOfTheSimulatedSystemFindTheirEntries)
{
    const Flow flows[] = {
        {"a provider that fails its start",
         [this] {
             installProfile();
             // Set between the install and the start, so that the setup succeeds and the failure
             // comes from the provider.
             simJson({"provider", "fail-start", "TLS handshake failed"});
             return start();
         },
         "startup-failure", "tunnel-failed", "provider-start-failed"},
        {"no activated extension",
         [this] {
             // Enabled, so that start is not refused as in the next flow and gets as far as the
             // missing extension.
             saveTunnelConfiguration(true);
             return start();
         },
         "startup-failure", "tunnel-failed", "extension-not-activated"},
        {"a profile that is not enabled",
         [this] {
             saveTunnelConfiguration(false);
             return start();
         },
         "configuration-disabled", "fix-setup", ""},
        {"a log without a tunnel",
         [this] {
             installProfile();
             return bridge({"read-log"}, R"({"type":"tun"})");
         },
         "session-not-running", "tunnel-failed", ""},
        {"an activation that needs a restart",
         [this] {
             // The policy must be in place before install-profile, the command that activates the
             // extension.
             simJson({"extension", "policy", "reboot"});
             return bridge({"install-profile"});
         },
         "restart-required", "user-action", ""},
        {"a root that others can write",
         [this] {
             installProfile();
             ::chmod(root.c_str(), 0777);
             // The mode is put back before the result is checked, because the loop's next reset
             // works on this same root.
             RunResult result = bridge({"status"});
             ::chmod(root.c_str(), 0700);
             return result;
         },
         "root-refused", "fix-setup", ""},
        {"an extension that others can write",
         [this] {
             // Two steps up from Contents/MacOS/ and the bridge's name lead to Contents, where the
             // bundle keeps its extension.
             const std::string extension =
                 fs::path(bridgePath).parent_path().parent_path().string() +
                 "/Library/SystemExtensions/com.velmoray.network.PacketTunnel.systemextension";
             ::chmod(extension.c_str(), 0777);
             RunResult result = bridge({"install-profile"});
             ::chmod(extension.c_str(), 0755);
             return result;
         },
         "code-signature-invalid", "fix-setup", ""},
        {"a store that cannot be read",
         [this] {
             installProfile();
             // The stream is a temporary, so the text is flushed and the file closed before the
             // bridge reads it.
             std::ofstream(root + "/preferences.json", std::ios::trunc) << "not JSON";
             return bridge({"status"});
         },
         "store-unreadable", "fix-setup", ""},
    };
    for (const auto& flow : flows) {
        SCOPED_TRACE(flow.name);
        // Flows share one system: without the reset, a reboot policy or a saved profile could
        // decide the next flow's answer.
        simJson({"reset"});
        RunResult result = flow.run();
        // A flow that does not fail ends the whole test here, so the flows after it do not run.
        ASSERT_EQ(result.exitCode, 1) << result.out;
        auto found = answers::AnswerCatalogue::shared().classifyAnswer(parseOneLine(result.out));
        EXPECT_EQ(found.id, flow.id) << result.out;
        EXPECT_EQ(found.answerClass, flow.answerClass);
        // Some entries have no cause, so it is tested before its id is read.
        EXPECT_EQ(found.cause ? found.cause->id : "", flow.cause);
    }
}

}  // namespace blackbox
