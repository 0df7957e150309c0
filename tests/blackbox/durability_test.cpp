// Kill, load and full-disk tests: whatever happens to a bridge, the saved configurations stay
// whole, and every bridge that finishes answers with one line.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "harness.h"
#include "platform/files.h"

namespace blackbox {

namespace fs = std::filesystem;

namespace {

// Starts the bridge with the input, kills it with SIGKILL after the delay, and reaps it.
void killDuring(const std::string& bridge, const std::string& word, const std::string& input,
                const std::map<std::string, std::string>& environment, std::chrono::microseconds delay)
{
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    pid_t pid = launch(bridge, {word}, environment, in[0]);
    ::close(in[0]);
    ssize_t written = ::write(in[1], input.data(), input.size());
    (void)written;
    ::close(in[1]);
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

std::vector<std::string> temporariesIn(const std::string& directory)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(directory))
        if (entry.path().filename().string().find(".tmp.") != std::string::npos) found.push_back(entry.path());
    return found;
}

}  // namespace

using DurabilityTest = SimulatedSystem;

TEST_F(DurabilityTest, KilledInstallationsNeverTearOrDuplicateTheProfile)
{
    installProfile();
    std::string identifier = simJson({"profiles"})[0]["identifier"];
    auto whole = bridge({"install-profile"}).elapsed;
    std::mt19937 random(12345);
    std::uniform_int_distribution<long> delay(0,
                                              std::chrono::duration_cast<std::chrono::microseconds>(whole).count() * 3);
    for (int round = 0; round < 300; ++round) {
        std::string request = R"({"configRevision":)" + std::to_string(round) + "}";
        killDuring(bridgePath, "install-profile", request, environment(), std::chrono::microseconds(delay(random)));
        RunResult listed = sim({"profiles"});
        ASSERT_EQ(listed.exitCode, 0) << "round " << round << ": " << listed.err;
        json::Value list = parseOneLine(listed.out);
        ASSERT_EQ(list.size(), 1u) << "round " << round << ": " << listed.out;
        ASSERT_EQ(list[0]["identifier"], identifier);
        std::int64_t revision = list[0]["protocol"]["providerConfiguration"]["configRevision"];
        ASSERT_LE(revision, round);
    }
    // What killed writers left behind goes with the next save; the store itself was never torn.
    installProfile(R"({"configRevision":1000})");
    EXPECT_EQ(temporariesIn(root), std::vector<std::string>{});
    EXPECT_EQ(simJson({"profiles"})[0]["protocol"]["providerConfiguration"]["configRevision"], 1000);
}

TEST_F(DurabilityTest, KilledOnDemandCleanupsLeaveTheOldOrTheNewProfile)
{
    installProfile();
    json::Value legacy = simJson({"profiles"});
    legacy[0]["onDemandEnabled"] = true;
    legacy[0]["onDemandRules"] = json::Value::array({{{"action", "connect"}}});
    json::Value cleaned = legacy;
    cleaned[0]["onDemandEnabled"] = false;
    cleaned[0]["onDemandRules"] = json::Value::array();
    // Kill anywhere from the start to well after the end of a whole run, however fast this build
    // is: the run is timed again every few rounds, as the machine's load changes its speed.
    std::mt19937 random(54321);
    std::uniform_int_distribution<long> delay;
    int cleanedRounds = 0;
    for (int round = 0; round < 300; ++round) {
        if (round % 25 == 0) {
            simJson({"profiles", "set"}, json::write(legacy));
            const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(bridge({"status"}).elapsed);
            delay = std::uniform_int_distribution<long>(0, whole.count() * 3);
        }
        simJson({"profiles", "set"}, json::write(legacy));
        killDuring(bridgePath, "status", "", environment(), std::chrono::microseconds(delay(random)));
        json::Value list = simJson({"profiles"});
        ASSERT_TRUE(list == legacy || list == cleaned) << "round " << round << ": " << json::write(list);
        cleanedRounds += list == cleaned;
    }
    // Both outcomes must have happened, or the kills all came too early or too late.
    EXPECT_GT(cleanedRounds, 0);
    EXPECT_LT(cleanedRounds, 300);
}

TEST_F(DurabilityTest, TwoHundredBridgesAtOnceEachAnswerOnceAndTheStoreStaysWhole)
{
    installProfile();
    const std::vector<std::pair<std::string, std::string>> mix = {
        {"status", ""},
        {"install-profile", R"({"configRevision":7})"},
        {"start", R"({"runtimeConfig":{"server":"vpn.example.net"}})"},
        {"stop", ""},
    };
    std::vector<std::future<RunResult>> running;
    for (int i = 0; i < 200; ++i) {
        const auto& [word, input] = mix[static_cast<size_t>(i) % mix.size()];
        running.push_back(std::async(std::launch::async, [this, word = word, input = input] {
            return runProgram(bridgePath, {word}, input, environment(), 120s);
        }));
    }
    for (auto& future : running) {
        RunResult result = future.get();
        ASSERT_FALSE(result.timedOut);
        ASSERT_TRUE(result.exitCode == 0 || result.exitCode == 1) << result.exitCode;
        json::Value answer = parseOneLine(result.out);
        EXPECT_EQ(answer["ok"], result.exitCode == 0) << result.out;
        EXPECT_EQ(result.err, "");
    }
    json::Value list = simJson({"profiles"});
    ASSERT_EQ(list.size(), 1u) << json::write(list);
    EXPECT_EQ(list[0]["protocol"]["providerConfiguration"]["configRevision"], 7);
    EXPECT_EQ(temporariesIn(root), std::vector<std::string>{});
}

class ConstrainedRootTest : public SimulatedSystem {
protected:
    void SetUp() override
    {
        SimulatedSystem::SetUp();
        installProfile(R"({"localizedDescription":")" + std::string(4096, 'x') + R"("})");
        json::Value list = simJson({"profiles"});
        list[0]["onDemandEnabled"] = true;
        simJson({"profiles", "set"}, json::write(list));
        before = *platform::files::readWholeFile(root + "/preferences.json");
    }

    // Every write fails while these run, and the answer must say so in one clean line.
    void expectCleanFailures(const std::function<RunResult(const std::string&, const std::string&)>& run)
    {
        RunResult install = run("install-profile", R"({"configRevision":5})");
        ASSERT_EQ(install.exitCode, 1) << install.out << install.err;
        json::Value failed = parseOneLine(install.out);
        EXPECT_TRUE(failed.contains("errorDomain")) << install.out;
        EXPECT_EQ(failed["stage"], "activate-system-extension");

        RunResult status = run("status", "");
        ASSERT_EQ(status.exitCode, 1) << status.out << status.err;
        json::Value answer = parseOneLine(status.out);
        EXPECT_EQ(answer["errorDomain"], "NEVPNErrorDomain");
        EXPECT_EQ(answer["errorCode"], 5);
        EXPECT_EQ(answer["stage"], "save-preferences");
        EXPECT_EQ(*platform::files::readWholeFile(root + "/preferences.json"), before);
        EXPECT_EQ(temporariesIn(root), std::vector<std::string>{});
    }

    std::string before;
};

TEST_F(ConstrainedRootTest, FullDiskFailsCleanlyAndKeepsTheStore)
{
    // A file size limit stands in for a full disk: writes beyond it fail with an error.
    expectCleanFailures([&](const std::string& word, const std::string& input) {
        std::string script = "trap '' XFSZ; ulimit -f 1; exec \"$0\" " + word;
        return runProgram("/bin/sh", {"-c", script, bridgePath}, input, environment());
    });
}

TEST_F(ConstrainedRootTest, ReadOnlyRootStillReadsAndRefusesWritesCleanly)
{
    if (::geteuid() == 0 && !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is needed to drop root";
    auto runReadOnly = [&](const std::string& word, const std::string& input) {
        if (::geteuid() != 0) {
            ::chmod(root.c_str(), 0500);
            RunResult result = bridge({word}, input);
            ::chmod(root.c_str(), 0700);
            return result;
        }
        // Permissions do not stop root: run as an unprivileged user against a root of its own that
        // it may only read (a root of another user's would be refused outright).
        giveTreeTo(65534, 0500);
        std::string script = "exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$0\" " + word;
        RunResult result = runProgram("/bin/sh", {"-c", script, bridgePath}, input, environment());
        giveTreeTo(0, 0700);
        return result;
    };
    expectCleanFailures(runReadOnly);
    // Reading needs no write: without stale settings to clear, status works on the read-only root.
    json::Value list = simJson({"profiles"});
    list[0]["onDemandEnabled"] = false;
    simJson({"profiles", "set"}, json::write(list));
    RunResult status = runReadOnly("status", "");
    EXPECT_EQ(status.exitCode, 0) << status.out << status.err;
    EXPECT_EQ(parseOneLine(status.out)["result"]["installed"], true);
}

}  // namespace blackbox
