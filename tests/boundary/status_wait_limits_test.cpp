// The limits of the status wait, exact at their boundaries: a scripted tunnel and virtual time.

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

// Exact in a double, and so is every quarter second after it.
constexpr double wallStart = 1'700'000'000.0;
// Marks a case whose wait must end in a failure and so gives no status to compare.
constexpr int none = -1;

// `before` up to the read numbered `from`, `after` from there on.
std::function<int(int)> switchesAt(int from, int before, int after)
{
    // Reads count from 1, so a switch at 80 leaves 79 reads with the earlier status. The capture
    // is by value because the function outlives this call.
    return [=](int read) { return read < from ? before : after; };
}

// A single read differs from all the others: onlyAt(2, reasserting, disconnected) gives
// disconnected, reasserting, then disconnected from the third read on.
std::function<int(int)> onlyAt(int at, int status, int otherwise)
{
    return [=](int read) { return read == at ? status : otherwise; };
}

// Every read 250 ms after the one before.
std::vector<std::chrono::nanoseconds> readsEveryPause(int count)
{
    std::vector<std::chrono::nanoseconds> times;
    // The first read comes without a pause: a count of 3 gives 0, 250 and 500 ms.
    for (int read = 0; read < count; ++read) times.push_back(read * 250ms);
    return times;
}

// The failure text with the status alone. Pieces from the status file follow it after "; ", and a
// test that expects them appends them itself.
std::string failureFor(int status)
{
    return "VPN did not connect; system status " + std::string(Bridge::statusName(status)) + " (" +
           std::to_string(status) + ")";
}

// Runs the bridge's status wait against a scripted tunnel. A test sets the status for each
// numbered read, calls wait, then compares the times in statusReads, which show at which poll the
// wait ended even where the failure text is the same.
class StatusWaitLimits : public testing::Test {
protected:
    // On a clock of its own, so that each wait begins at wallStart.
    Ended<int> wait(int expected, std::optional<double> startedAt)
    {
        fake::VirtualClock clock(wallStart);
        return runInVirtualTime(clock, Bridge::waitForStatus(manager, expected, startedAt));
    }

    // Declared before the manager, whose initializer uses it.
    fake::Tunnel tunnel;
    Bridge::Manager manager = fake::makeManager(tunnel);
};

}  // namespace

// Reaching the expected status at read 80 succeeds. At read 81 it is too late: that read only
// supplies the status for the failure text, which is why a failure can name the very status that
// was awaited, as in "Timed out waiting for VPN status 1; got 1".
TEST_F(StatusWaitLimits, TheEightiethPollIsTheLast)
{
    struct Case {
        int expected;
        int before;
        int reachedAtRead;
        int value;
        std::string failure;
        int reads;
    };
    const Case cases[] = {
        {Bridge::connected, Bridge::connecting, 80, Bridge::connected, "", 80},
        {Bridge::connected, Bridge::connecting, 81, none, failureFor(Bridge::connected), 81},
        {Bridge::disconnected, Bridge::connected, 80, Bridge::disconnected, "", 80},
        {Bridge::disconnected, Bridge::connected, 81, none, "Timed out waiting for VPN status 1; got 1", 81},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("expected " + std::to_string(c.expected) + ", reached at read " + std::to_string(c.reachedAtRead));
        // The cases share this tunnel; without the reset, the reads of the case before would still
        // be in statusReads.
        tunnel = {};
        tunnel.status = switchesAt(c.reachedAtRead, c.before, c.expected);
        const Ended<int> ended = wait(c.expected, std::nullopt);
        if (c.value == none) {
            EXPECT_FALSE(ended.value);
            EXPECT_EQ(ended.failure.value_or("(succeeded)"), c.failure);
        } else {
            EXPECT_EQ(ended.value.value_or(none), c.value);
            EXPECT_FALSE(ended.failure) << *ended.failure;
        }
        // The 80th poll comes after 79 pauses; the read that ends the wait after the 80th.
        EXPECT_EQ(tunnel.statusReads, readsEveryPause(c.reads));
        // 80 reads end at 79 * 250 ms = 19.75 s, 81 reads at 20 s.
        EXPECT_EQ(ended.at, (c.reads - 1) * 250ms);
    }
}

// The three seconds count from the start time handed to the wait, not from the wait's first poll,
// and reaching exactly 3 s is enough. With a start 0.2 s before the wait, read 12 at 2.75 s sees
// 2.95 s and goes on, and read 13 at 3 s sees 3.2 s and fails.
TEST_F(StatusWaitLimits, DisconnectedFailsOnceThreeSecondsHavePassed)
{
    struct Case {
        const char* name;
        // Seconds between the start request and the beginning of the wait; without a value the
        // wait gets no start time and runs to its last read.
        std::optional<double> requestedBeforeWait;
        int reads;
    };
    const Case cases[] = {
        {"stale at exactly 3 s", 0.0, 13},
        {"not yet at 2.95 s, so at 3.2 s", 0.2, 13},
        {"exactly 3 s one poll earlier", 0.25, 12},
        {"stale already at the first poll", 3.0, 1},
        {"never stale without a start time", std::nullopt, 81},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tunnel = {};
        tunnel.status = [](int) { return Bridge::disconnected; };
        std::optional<double> startedAt;
        if (c.requestedBeforeWait) startedAt = wallStart - *c.requestedBeforeWait;
        const Ended<int> ended = wait(Bridge::connected, startedAt);
        // The text is the same for an early failure and for the end of the wait, so only the read
        // times below tell the cases apart.
        EXPECT_EQ(ended.failure.value_or("(succeeded)"), failureFor(Bridge::disconnected));
        EXPECT_EQ(tunnel.statusReads, readsEveryPause(c.reads));
    }
}

// Once connecting or reasserting has been read, a later disconnected ends the wait without the
// three seconds of grace. In the first case reads 1 and 2 are connecting and read 3, at 500 ms,
// fails. Cases that must get as far as read 79 or 80 pass no start time, since the grace would
// otherwise end them at read 13.
TEST_F(StatusWaitLimits, ProgressThenDisconnectedFailsAtOnce)
{
    struct Case {
        const char* name;
        std::function<int(int)> status;
        std::optional<double> startedAt;
        int reads;
        // The status the failure text names, which is the one from the last read.
        int reported;
    };
    const Case cases[] = {
        {"connecting, then disconnected within the grace", switchesAt(3, Bridge::connecting, Bridge::disconnected),
         wallStart, 3, Bridge::disconnected},
        {"reasserting counts as connecting", onlyAt(2, Bridge::reasserting, Bridge::disconnected), wallStart, 3,
         Bridge::disconnected},
        {"flag at the 79th poll, disconnected at the 80th", onlyAt(79, Bridge::connecting, Bridge::disconnected),
         std::nullopt, 80, Bridge::disconnected},
        // Set at the last poll, the flag meets no later poll: the wait ends with the status it reads then.
        {"flag at the 80th poll", onlyAt(80, Bridge::connecting, Bridge::disconnected), std::nullopt, 81,
         Bridge::disconnected},
        {"flag at the 80th poll, still connecting at the end", switchesAt(80, Bridge::disconnected, Bridge::connecting),
         std::nullopt, 81, Bridge::connecting},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tunnel = {};
        tunnel.status = c.status;
        const Ended<int> ended = wait(Bridge::connected, c.startedAt);
        EXPECT_EQ(ended.failure.value_or("(succeeded)"), failureFor(c.reported));
        EXPECT_EQ(tunnel.statusReads, readsEveryPause(c.reads));
    }
}

// Adds a status file in a scratch app group container, so that the wait can also find an error
// reported by the provider.
class ProviderErrorLimits : public StatusWaitLimits {
protected:
    void SetUp() override
    {
        // The same path as the bridge reads. The directories have to exist before writeStatusFile,
        // because opening a stream creates the file but no directory.
        statusDirectory = container / "Library" / "Application Support" / build_settings::displayName;
        std::filesystem::create_directories(statusDirectory);
        fake::setAppGroupContainer(container.string());
    }
    // The container setting is global and would otherwise reach the tests that follow.
    void TearDown() override { fake::setAppGroupContainer(std::nullopt); }
    void writeStatusFile(const std::string& text)
    {
        // The temporary stream closes at the end of the statement, so the whole text is in the
        // file before the wait starts, and it replaces the text of the case before.
        std::ofstream(statusDirectory / "provider-status.json", std::ios::binary | std::ios::trunc) << text;
    }

    ScratchDirectory scratchDirectory{"provider-error"};
    const std::filesystem::path container = scratchDirectory.path();
    std::filesystem::path statusDirectory;
};

// The error ends the wait at the first poll only if it was written no earlier than the start and
// its revision equals the profile's. The revisions lie next to INT64_MAX because neighbours there
// round to the same double: a comparison in floating point would take INT64_MAX - 1 for INT64_MAX.
// The cases without an early failure end at read 13, when the grace is over.
TEST_F(ProviderErrorLimits, FreshErrorOfTheInstalledRevisionFailsAtOnce)
{
    const std::string largest = "9223372036854775807";
    struct Case {
        const char* name;
        std::string updatedAt;
        std::string fileRevision;
        json::Value profileRevision;
        int reads;
        // Whether the failure text takes over the phase and the provider's error from the file.
        // This is separate from failing early: with no usable revision on either side the pieces
        // appear, yet only after 13 reads.
        bool filePieces;
    };
    const Case cases[] = {
        {"the largest revision on both sides", "1700000000", largest, json::Value(INT64_MAX), 1, true},
        {"written a moment before the start", "1699999999.99", largest, json::Value(INT64_MAX), 13, false},
        {"an older revision installed", "1700000000", largest, json::Value(INT64_MAX - 1), 13, false},
        {"a newer revision installed", "1700000000", "9223372036854775806", json::Value(INT64_MAX), 13, false},
        // Beyond the 64-bit range neither side has a revision: no early failure, yet the same one.
        {"one past the largest on both sides", "1700000000", "9223372036854775808",
         json::Value(std::uint64_t(INT64_MAX) + 1), 13, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The numbers go in as raw text, so the file can hold a revision that does not fit in 64
        // signed bits.
        writeStatusFile(R"({"state":"error","phase":"handshake","lastError":"tls refused","updatedAt":)" + c.updatedAt +
                        R"(,"configRevision":)" + c.fileRevision + "}");
        tunnel = {};
        tunnel.status = [](int) { return Bridge::disconnected; };
        platform::ne::VpnProtocol protocol;
        protocol.providerConfiguration = json::Object{{"configRevision", c.profileRevision}};
        // Made anew for each case, since the profile's revision is part of the protocol given to
        // the manager.
        manager = fake::makeManager(tunnel, protocol);
        const Ended<int> ended = wait(Bridge::connected, wallStart);
        std::string expected = failureFor(Bridge::disconnected);
        if (c.filePieces) expected += "; phase handshake; provider tls refused";
        EXPECT_EQ(ended.failure.value_or("(succeeded)"), expected);
        EXPECT_EQ(tunnel.statusReads, readsEveryPause(c.reads));
    }
}
