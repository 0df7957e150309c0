// How a connection ends and what it then reports: a provider that cannot report its state, the
// last disconnect error of each kind of disconnection, and status reads of a state that cannot
// be written.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "harness.h"

namespace blackbox {

namespace {

namespace fs = std::filesystem;

const std::string startRequest = R"({"runtimeConfig":{"server":"vpn.example.net"}})";
const std::string firstPiece = "VPN did not connect; system status disconnected (1)";

std::string failureLine(const std::string& message)
{
    return json::write(json::Value{{"error", message}, {"ok", false}, {"stage", "load-all-preferences"}});
}

std::string systemPieces(const std::string& description)
{
    return "; system error NEVPNConnectionErrorDomain (12); " + description;
}

}  // namespace

class ConnectionLifecycle : public SimulatedSystem {
protected:
    fs::path providerProgram()
    {
        json::Value extensions = simJson({"extension"});
        return fs::path(extensions["activated"][0]["path"].get<std::string>()) /
               "Contents/MacOS/com.velmoray.network.PacketTunnel";
    }

    void crashProvider()
    {
        ASSERT_EQ(simJson({"provider", "crash"})["running"], false);
        ASSERT_EQ(simJson({"tunnel"})["status"], 1);
    }

    // The last disconnect error as a failing start reports it, without touching the live tunnel.
    std::string reportedDisconnectError()
    {
        script({"1", "2", "1"});
        RunResult failed = bridge({"start"}, startRequest);
        simJson({"tunnel", "live"});
        EXPECT_EQ(failed.exitCode, 1) << failed.out;
        std::string message = parseOneLine(failed.out)["error"].get<std::string>();
        EXPECT_TRUE(message.starts_with(firstPiece)) << message;
        return message.substr(std::min(message.size(), firstPiece.size()));
    }
};

// A provider that cannot write its report stops the tunnel with that cause, at once, whether the
// write fails as it starts or as it reports the tunnel up.
TEST_F(ConnectionLifecycle, ProviderThatCannotReportStopsWithTheWriteFailure)
{
    installProfile();
    // A directory in the status file's place makes its replacement fail, even for root.
    fs::create_directories(statusFilePath());
    RunResult failed = bridge({"start"}, startRequest);
    expectOutput(failed,
                 failureLine(firstPiece + systemPieces("The Packet Tunnel provider could not report its state: "
                                                       "Is a directory.")),
                 1);
    EXPECT_LT(failed.elapsed, 3s);
    EXPECT_EQ(simJson({"tunnel"})["status"], 1);
    EXPECT_EQ(simJson({"provider"})["running"], false);

    // Now the start writes its connecting report and only the connected one fails.
    fs::remove(statusFilePath());
    auto started = std::async(std::launch::async, [&] { return bridge({"start"}, startRequest); });
    // Bounded by time, not by a count of polls: on a loaded machine the start alone can take
    // longer than a count of short polls lasts.
    bool sawConnecting = false;
    for (auto giveUp = std::chrono::steady_clock::now() + 20s;
         !sawConnecting && std::chrono::steady_clock::now() < giveUp;) {
        sawConnecting = readFile(statusFilePath()).find(R"("state":"connecting")") != std::string::npos;
        if (!sawConnecting) std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(sawConnecting);
    fs::remove(statusFilePath());
    fs::create_directories(statusFilePath());
    RunResult reported = started.get();
    expectOutput(reported,
                 failureLine(firstPiece + systemPieces("The Packet Tunnel provider could not report its state: "
                                                       "Is a directory.")),
                 1);
    EXPECT_LT(reported.elapsed, 3s);
    EXPECT_EQ(simJson({"tunnel"})["status"], 1);

    // Nothing is left waiting: the next start, with a writable container, connects.
    fs::remove(statusFilePath());
    RunResult again = bridge({"start"}, startRequest);
    EXPECT_EQ(again.exitCode, 0) << again.out;
    EXPECT_LT(again.elapsed, 3s);
}

// The provider writes its status file only under the root's lock, so what a killed writer left
// beside it is swept there as in the root; nothing else in the container is touched.
TEST_F(ConnectionLifecycle, ProviderSweepsTemporariesOfKilledWritersInTheContainer)
{
    installProfile();
    fs::path directory = fs::path(statusFilePath()).parent_path();
    fs::create_directories(directory);
    const fs::path left = directory / "provider-status.json.tmp.123456789";
    const fs::path kept = directory / "notes.txt";
    std::ofstream(left) << R"({"state":"conn)";
    std::ofstream(kept) << "mine";
    ASSERT_EQ(bridge({"start"}, startRequest).exitCode, 0);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_EQ(readFile(kept), "mine");
    for (const auto& entry : fs::directory_iterator(directory))
        EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
}

// With every write of the provider failing, not even its cause reaches the system; the system
// still sees it end and falls back to disconnected instead of connecting for good.
TEST_F(ConnectionLifecycle, ProviderOnAFullDiskEndsTheStartEarly)
{
    installProfile();
    fs::path program = providerProgram();
    fs::rename(program, program.string() + ".real");
    // The system runs the program from its open file, so the script names the real one itself.
    std::ofstream(program) << "#!/bin/sh\ntrap '' XFSZ\nulimit -f 0\nexec '" << program.string() << ".real'\n";
    fs::permissions(program, fs::perms::owner_all);

    RunResult failed = bridge({"start"}, startRequest);
    expectOutput(failed, failureLine(firstPiece + systemPieces("The Packet Tunnel provider exited unexpectedly.")), 1);
    EXPECT_LT(failed.elapsed, 3s);
    EXPECT_EQ(simJson({"tunnel"})["status"], 1);
    EXPECT_EQ(simJson({"provider"})["running"], false);
}

// Every disconnection replaces the last disconnect error with its own cause; a stop has none.
TEST_F(ConnectionLifecycle, LastDisconnectErrorIsTheCauseOfTheLastDisconnection)
{
    installProfile();
    ASSERT_EQ(bridge({"start"}, startRequest).exitCode, 0);
    crashProvider();
    EXPECT_EQ(reportedDisconnectError(), systemPieces("The Packet Tunnel provider exited unexpectedly."));

    // A clean start does not clear it by itself; the stop that follows leaves none.
    RunResult started = bridge({"start"}, startRequest);
    ASSERT_EQ(started.exitCode, 0) << started.out;
    RunResult stopped = bridge({"stop"});
    ASSERT_EQ(stopped.exitCode, 0) << stopped.out;
    EXPECT_EQ(reportedDisconnectError(), "");

    // After another crash, a failed start is blamed on its own cause, never on the crash.
    ASSERT_EQ(bridge({"start"}, startRequest).exitCode, 0);
    crashProvider();
    simJson({"provider", "fail-start", "tun device busy"});
    expectOutput(bridge({"start"}, startRequest),
                 failureLine(firstPiece + "; phase starting; provider tun device busy" +
                             systemPieces("The Packet Tunnel provider could not start the tunnel.")),
                 1);
    EXPECT_EQ(reportedDisconnectError(), systemPieces("The Packet Tunnel provider could not start the tunnel."));

    // A stop of a tunnel that is already down is no disconnection: the cause stays.
    ASSERT_EQ(bridge({"stop"}).exitCode, 0);
    EXPECT_EQ(reportedDisconnectError(), systemPieces("The Packet Tunnel provider could not start the tunnel."));
}

namespace {
struct UnwritableRoot {
    const char* name;
    bool providerGone;  // started, and its provider killed, before the root became read-only
};

void PrintTo(const UnwritableRoot& value, std::ostream* out) { *out << value.name; }

}  // namespace

class ConnectionInUnwritableRoot : public ConnectionLifecycle, public ::testing::WithParamInterface<UnwritableRoot> {};

// A root that cannot be written, without even a lock file: a saved profile still reads
// disconnected, never invalid.
TEST_P(ConnectionInUnwritableRoot, SavedProfileReadsDisconnected)
{
    if (::geteuid() == 0 && !fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is needed to drop root";
    installProfile();
    if (GetParam().providerGone) {
        ASSERT_EQ(bridge({"start"}, startRequest).exitCode, 0);
        // Killed with nothing reading the status afterwards, so the state still shows it running.
        json::Value provider = simJson({"provider"});
        ASSERT_EQ(::kill(static_cast<pid_t>(provider["pid"].get<long>()), SIGKILL), 0);
        std::this_thread::sleep_for(200ms);
    }
    fs::remove(root + "/lock");
    RunResult status;
    if (::geteuid() != 0) {
        ::chmod(root.c_str(), 0500);
        status = bridge({"status"});
        ::chmod(root.c_str(), 0700);
    } else {
        // Permissions do not stop root: an unprivileged user, owning the root, with it read-only.
        giveTreeTo(65534, 0500);
        status = runProgram("/bin/sh",
                            {"-c", "exec setpriv --reuid=65534 --regid=65534 --clear-groups \"$0\" status", bridgePath},
                            "", environment());
        giveTreeTo(0, 0700);
    }
    ASSERT_EQ(status.exitCode, 0) << status.out << status.err;
    json::Value result = parseOneLine(status.out)["result"];
    EXPECT_EQ(result["status"], "disconnected") << status.out;
    EXPECT_EQ(result["statusCode"], 1);
}

INSTANTIATE_TEST_SUITE_P(, ConnectionInUnwritableRoot,
                         ::testing::Values(UnwritableRoot{"neverStarted", false}, UnwritableRoot{"providerGone", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace blackbox
