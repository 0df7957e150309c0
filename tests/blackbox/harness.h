#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "platform/json.h"
#include "scratch_directory.h"

namespace blackbox {

namespace json = platform::json;
using namespace std::chrono_literals;

struct RunResult {
    int exitCode = -1;  // -1 when killed by a signal or timed out
    std::string out;
    std::string err;
    bool timedOut = false;
    std::chrono::microseconds elapsed{0};  // a status takes well under a millisecond
};

// Runs a program with the arguments (argv[0] is the program path unless given), feeding the input
// on standard input and closing it, with the extra environment; kills it after the timeout.
RunResult runProgram(const std::string& program, const std::vector<std::string>& arguments, const std::string& input,
                     const std::map<std::string, std::string>& environment = {},
                     std::chrono::milliseconds timeout = 60s, const std::string* argv0 = nullptr);

// Starts a program and returns at once with its pid, for tests that must act while it runs. Its
// standard input and output are the given descriptors, or /dev/null for -1; standard error is
// /dev/null. The extra environment is added to the test's own.
pid_t launch(const std::string& program, const std::vector<std::string>& arguments,
             const std::map<std::string, std::string>& environment, int input = -1, int output = -1);

// The directory holding the built programs.
std::string buildDirectory();

// A lock of the simulated system held by `netext-sim hold store|install SECONDS` beside the test:
// held once this is made, and let go when the holder's time is up, at release(), or at the latest
// when this goes.
class HeldLock {
public:
    HeldLock(const std::map<std::string, std::string>& environment, const std::string& lock,
             const std::string& seconds);
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    ~HeldLock() { release(); }

    // Ends the holder now; the lock is free when this returns.
    void release();
    // Waits for the holder's time to run out; false when it did not end as it should.
    bool waitUntilReleased();

    // The line the holder printed once it had the lock.
    json::Value said;

private:
    pid_t pid_ = -1;
};

// One test's simulated system: a fresh root in a temporary directory and an app bundle made by
// netext-sim, whose bridge copy is the one the tests run. Providers are stopped afterwards.
class SimulatedSystem : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    RunResult bridge(const std::vector<std::string>& arguments, const std::string& input = "",
                     std::chrono::milliseconds timeout = 60s);
    RunResult bridgeAt(const std::string& program, const std::vector<std::string>& arguments,
                       const std::string& input = "", const std::string* argv0 = nullptr);
    RunResult sim(const std::vector<std::string>& arguments, const std::string& input = "");
    // Runs netext-sim, expects exit 0 and one JSON line, and returns it parsed.
    json::Value simJson(const std::vector<std::string>& arguments, const std::string& input = "");

    HeldLock holdLock(const std::string& lock, const std::string& seconds) { return {environment(), lock, seconds}; }

    // Installs the profile with an empty request and expects success.
    void installProfile(const std::string& request = "{}");
    // Starts the tunnel for real, expecting success, and returns the provider's pid (-1 if none).
    pid_t startTunnel(const std::string& runtimeConfig = R"({"server":"vpn.example"})");
    // A file of these bytes in the test's temporary directory; returns its path.
    std::string temporaryFile(const std::string& name, const std::string& bytes) const;
    // Writes the provider status file with exactly these bytes, through netext-sim.
    void writeStatusFile(const std::string& bytes);
    std::string statusFilePath() const;
    std::string containerPath() const;

    // The next status reads of the bridge return these raw values, the last one repeating.
    void script(std::vector<std::string> statuses);
    // Switches on-demand on, with one rule, in the first saved configuration, so that the next
    // lookup has to clean it up.
    void enableLegacyOnDemand();
    // Gives the whole temporary tree to the user, and the root's directories these modes: as root,
    // permissions stop nobody, so a read-only root is tried as an unprivileged owner.
    void giveTreeTo(uid_t user, mode_t directories) const;

    std::map<std::string, std::string> environment() const { return {{"NETEXT_SIM_ROOT", root}}; }

    ScratchDirectory scratchDirectory{"velmoray-test"};
    const std::string temporary = scratchDirectory.path();
    std::string root;
    std::string bridgePath;
};

// The whole file, or nothing when it cannot be read.
std::string readFile(const std::string& path);

// The output must be one line: JSON text followed by a single line feed and nothing else.
json::Value parseOneLine(const std::string& out);

// Expects the exact output bytes (without the final line feed) and exit status, and an empty
// standard error.
void expectOutput(const RunResult& result, const std::string& line, int exitCode);

}  // namespace blackbox
