/*
 * Checks how the simulated preference store behaves when bridges and netext-sim read it, save to
 * it, damage it, race over it or are killed while writing it. Most tests put a list in place,
 * either through the simulator or as raw bytes, run bridge commands, and compare the resulting
 * list or the file's exact bytes. Two rules run through them: a save changes only what it must,
 * and a store that cannot be read is left as it is until "profiles set" replaces it. The
 * concurrent and kill tests list each complete state that may legally be seen and reject anything
 * else.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <random>
#include <thread>

#include "harness.h"

extern char** environ;

namespace blackbox {

namespace fs = std::filesystem;

namespace {

// Expected whenever the store cannot be parsed. It is the same for all commands, because each of
// them loads the preferences first.
const std::string unreadable =
    R"({"error":"The VPN preferences could not be read or written.","errorCode":5,"errorDomain":"NEVPNErrorDomain","ok":false,"stage":"load-all-preferences"})";

// An outdated profile of the app itself. It is disabled, has on-demand on, and carries an old
// revision and an extra "legacy" member, so both a clean-up and a reinstallation change it
// visibly.
json::Value appConfiguration(const std::string& identifier)
{
    return {{"identifier", identifier},
            {"localizedDescription", "Old description"},
            {"enabled", false},
            {"onDemandEnabled", true},
            {"onDemandRules", json::Value::array({{{"action", "connect"}}})},
            {"protocol",
             {{"class", "NETunnelProviderProtocol"},
              {"providerBundleIdentifier", "com.velmoray.network.PacketTunnel"},
              {"serverAddress", "old.example.net"},
              {"providerConfiguration", {{"configRevision", 1}, {"legacy", true}}}}}};
}

// A configuration of some other VPN. Its on-demand flag is on too, so a clean-up that reached
// beyond the app's own profile would show.
json::Value otherConfiguration(const std::string& identifier)
{
    return {{"identifier", identifier},
            {"localizedDescription", "Office " + identifier},
            {"enabled", true},
            {"onDemandEnabled", true},
            {"protocol", {{"class", "NEVPNProtocolIKEv2"}, {"serverAddress", identifier + ".example.com"}}}};
}

// What the on-demand clean-up alone makes of an entry. The entry is taken by value, so the
// caller's list keeps its original for comparison.
json::Value cleaned(json::Value entry)
{
    entry["onDemandEnabled"] = false;
    entry["onDemandRules"] = json::Value::array();
    return entry;
}

}  // namespace

// Gives two ways into the store: store() and stored() go through netext-sim, while writeStore()
// and storeBytes() touch the file directly and so can place and verify contents the simulator
// would refuse.
class StoreTest : public SimulatedSystem {
protected:
    std::string preferences() const { return root + "/preferences.json"; }
    std::string storeBytes() const
    {
        // A missing file reads as an empty string, the same as an empty file.
        std::ifstream file(preferences(), std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    }
    void writeStore(const std::string& bytes) const
    {
        // An output stream does not create directories, so the root must exist first. The stream
        // is a temporary that closes at the end of the statement, so the bytes are in the file
        // before another process is started.
        fs::create_directories(root);
        std::ofstream(preferences(), std::ios::binary | std::ios::trunc) << bytes;
    }
    void store(const json::Value& list) { simJson({"profiles", "set"}, json::write(list)); }
    json::Value stored() { return simJson({"profiles"}); }
    std::vector<std::string> temporaries() const
    {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(root))
            if (entry.path().filename().string().find(".tmp") != std::string::npos)
                found.push_back(entry.path().filename().string());
        return found;
    }
    // The bridge may only fail the way a racing writer makes it fail: a stale save, or a
    // configuration that went away before its reload.
    static void expectCleanOutcome(const RunResult& result)
    {
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.err, "");
        json::Value line = parseOneLine(result.out);
        if (result.exitCode == 0) {
            EXPECT_EQ(line["ok"], true) << result.out;
            return;
        }
        EXPECT_EQ(result.exitCode, 1) << result.out;
        EXPECT_EQ(line["errorDomain"], "NEVPNErrorDomain") << result.out;
        // Code 5, the error of an unreadable store, is not accepted: a racing writer must never
        // make a reader see a half-written file.
        EXPECT_TRUE(line["errorCode"] == 4 || line["errorCode"] == 6) << result.out;
    }
};

TEST_F(StoreTest, LoadedConfigurationIsReplacedInPlace)
{
    // The app's entry stands between two others, so moving it to either end would show as well as
    // losing it.
    json::Value list = json::Value::array({otherConfiguration("a"), appConfiguration("APP"), otherConfiguration("b")});
    store(list);
    installProfile(R"({"configRevision":9,"localizedDescription":"Mine"})");
    // The provider configuration is replaced as a whole: the "legacy" member is gone. The
    // identifier is kept.
    json::Value app =
        {{"identifier", "APP"},
         {"localizedDescription", "Mine"},
         {"enabled", true},
         {"onDemandEnabled", false},
         {"onDemandRules", json::Value::array()},
         {"protocol",
          {{"class", "NETunnelProviderProtocol"},
           {"providerBundleIdentifier", "com.velmoray.network.PacketTunnel"},
           {"serverAddress", "Velmoray Network"},
           {"providerConfiguration",
            {{"appGroupID", "group.com.velmoray.network"}, {"configRevision", 9}, {"schemaVersion", 1}}}}}};
    EXPECT_EQ(stored(), json::Value::array({list[0], app, list[2]}));
}

TEST_F(StoreTest, NewConfigurationIsAppended)
{
    json::Value list = json::Value::array({otherConfiguration("a"), otherConfiguration("b")});
    store(list);
    installProfile();
    json::Value after = stored();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0], list[0]);
    EXPECT_EQ(after[1], list[1]);
    // The system chooses the identifier, so the test asks only that it is there and differs from
    // those in use.
    const std::string identifier = after[2]["identifier"].get<std::string>();
    EXPECT_FALSE(identifier.empty());
    EXPECT_NE(identifier, "a");
    EXPECT_NE(identifier, "b");
    // A second installation finds it and keeps its identifier.
    installProfile(R"({"configRevision":2})");
    after = stored();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[2]["identifier"], identifier);
    EXPECT_EQ(after[2]["protocol"]["providerConfiguration"]["configRevision"], 2);
}

// The real store keeps properties that the bridge never touches; so must every save here.
TEST_F(StoreTest, SavesKeepMembersTheyDoNotModel)
{
    // The extra members sit at three levels: in the app's protocol, in the app's entry and in
    // another VPN's entry. Each could be lost by a save that rebuilds the list from known members.
    json::Value app = appConfiguration("APP");
    app["protocol"]["username"] = "alice";
    app["protocol"]["passwordReference"] = json::Value::array({1, 2});
    app["includeAllNetworks"] = true;
    json::Value other = otherConfiguration("a");
    other["futureMember"] = {{"nested", json::Value::array({"kept"})}};
    store(json::Value::array({other, app}));

    // A plain status cleans up the on-demand settings, a save of its own.
    ASSERT_EQ(bridge({"status"}).exitCode, 0);
    // Apart from the on-demand members, the entry must come back exactly as it was stored.
    json::Value cleanedApp = cleaned(app);
    EXPECT_EQ(stored(), json::Value::array({other, cleanedApp}));

    installProfile(R"({"configRevision":5})");
    json::Value after = stored();
    ASSERT_EQ(after.size(), 2u);
    // Installing rewrites the app's provider configuration, but neither the other entry nor the
    // unknown members around it.
    EXPECT_EQ(after[0], other);
    EXPECT_EQ(after[1]["protocol"]["username"], "alice");
    EXPECT_EQ(after[1]["protocol"]["passwordReference"], json::Value::array({1, 2}));
    EXPECT_EQ(after[1]["includeAllNetworks"], true);
    EXPECT_EQ(after[1]["protocol"]["providerConfiguration"]["configRevision"], 5);
}

// A call that changes nothing writes nothing: the store keeps its inode and bytes.
TEST_F(StoreTest, SavesThatChangeNothingWriteNothing)
{
    installProfile(R"({"configRevision":2})");
    struct stat before;
    ASSERT_EQ(::stat(preferences().c_str(), &before), 0);
    const std::string bytes = storeBytes();
    installProfile(R"({"configRevision":2})");
    ASSERT_EQ(bridge({"status"}).exitCode, 0);
    // Writing back the very list that was read must count as no change, too.
    simJson({"profiles", "set"}, json::write(stored()));
    struct stat after;
    ASSERT_EQ(::stat(preferences().c_str(), &after), 0);
    // Replacing a file gives it a new inode even when the contents are equal, so this catches a
    // needless rewrite that comparing bytes would miss.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(storeBytes(), bytes);
    // A real change must alter the bytes, or the checks above would prove nothing.
    installProfile(R"({"configRevision":3})");
    EXPECT_NE(storeBytes(), bytes);
}

TEST_F(StoreTest, StoreIsPrivate)
{
    installProfile();
    struct stat info;
    ASSERT_EQ(::stat(root.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: the owner alone may enter the
    // directory, and below, read or write the file.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(preferences().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(temporaries(), std::vector<std::string>());
}

TEST_F(StoreTest, CorruptStoreFailsAndIsNeverOverwritten)
{
    using namespace std::string_literals;
    // Known to be well formed, so that the two cases built from it fail for one reason each: an
    // extra NUL byte after the end, or the missing last brace.
    const std::string valid = json::write({{"configurations", json::Value::array({appConfiguration("APP")})}});
    // The cases go from empty text and non-JSON through wrong top-level types to entries with a
    // missing or mistyped member. The byte FF cannot occur in UTF-8, and the 100000 open brackets
    // would exhaust the stack of a parser that recursed without a limit.
    const std::string contents[] = {
        "",
        "\n",
        "not json",
        "[]",
        "{}",
        "null",
        R"({"configurations":5})",
        R"({"configurations":{}})",
        R"({"configurations":[1]})",
        R"({"configurations":[{"enabled":true}]})",
        R"({"configurations":[{"identifier":""}]})",
        R"({"configurations":[{"identifier":"x","enabled":"yes"}]})",
        R"({"configurations":[{"identifier":"x","onDemandRules":[1]}]})",
        R"({"configurations":[{"identifier":"x","protocol":{"providerBundleIdentifier":"com.velmoray.network.PacketTunnel"}}]})",
        R"({"configurations":[{"identifier":"x","protocol":{"class":"NETunnelProviderProtocol","providerConfiguration":[]}}]})",
        "{\"configurations\":[{\"identifier\":\"\xFF\"}]}",
        valid + "\0"s,
        valid.substr(0, valid.size() - 1),
        std::string(100000, '['),
    };
    for (const auto& content : contents) {
        // Cutting the trace to 60 characters keeps the longest case from flooding the output.
        SCOPED_TRACE(content.substr(0, 60));
        writeStore(content);
        // One request serves all the commands, so that none of them can fail over its input before
        // it reaches the store.
        for (const char* command : {"status", "install-profile", "start", "stop", "read-log", "clear-log"})
            expectOutput(bridge({command}, R"({"runtimeConfig":{},"type":"tun"})"), unreadable, 1);
        EXPECT_EQ(storeBytes(), content);
        // The simulator's own listing must fail as well, with its message on stderr and nothing on
        // stdout that could pass for a list.
        RunResult listed = sim({"profiles"});
        EXPECT_EQ(listed.exitCode, 1);
        EXPECT_EQ(listed.out, "");
        EXPECT_NE(listed.err, "");
    }
}

// A store edited by hand may hold the largest revision there is: a save has none to give, and
// fails before the store is touched, instead of wrapping round to a revision already given out.
TEST_F(StoreTest, AStoreWithNoRevisionLeftIsNeverSavedOver)
{
    json::Value app = appConfiguration("APP");
    // The entry must differ from what installing writes. A save that changes nothing writes
    // nothing, and would never need a new revision.
    app["enabled"] = false;
    // The largest 64-bit value is 9223372036854775807, so adding one for the next save would
    // overflow.
    const std::string full = json::write({{"configurations", json::Value::array({app})},
                                          {"lastRevision", std::numeric_limits<std::int64_t>::max()},
                                          {"revisions", {{"APP", std::numeric_limits<std::int64_t>::max()}}}});
    writeStore(full);
    expectOutput(bridge({"install-profile"}),
                 R"({"error":"The VPN preferences could not be read or written. The VPN configuration store's last )"
                 R"(revision is the largest there is.","errorCode":5,"errorDomain":"NEVPNErrorDomain","ok":false,)"
                 R"("stage":"save-preferences"})",
                 1);
    EXPECT_EQ(storeBytes(), full);
}

TEST_F(StoreTest, StoreThatIsADirectory)
{
    // A directory in the file's place can be neither read as a store nor replaced by one, and the
    // checks below make sure that nothing is put inside it.
    fs::create_directories(preferences());
    expectOutput(bridge({"status"}), unreadable, 1);
    expectOutput(bridge({"install-profile"}), unreadable, 1);
    EXPECT_TRUE(fs::is_directory(preferences()));
    EXPECT_TRUE(fs::is_empty(preferences()));
}

TEST_F(StoreTest, ProfilesSetRepairsACorruptStore)
{
    // Unlike the bridge's saves, "profiles set" supplies the whole list, so it works even though
    // the old contents cannot be parsed.
    writeStore("{\"configurations\":[");
    json::Value list = json::Value::array({otherConfiguration("a")});
    store(list);
    EXPECT_EQ(stored(), list);
    expectOutput(
        bridge({"status"}),
        R"({"command":"status","ok":true,"result":{"enabled":false,"installed":false,"status":"disconnected","statusCode":1},"stage":"load-all-preferences"})",
        0);
}

// Every truncation of a store that the system really wrote fails cleanly and is left as it is.
TEST_F(StoreTest, EveryPrefixOfARealStore)
{
    store(json::Value::array({otherConfiguration("a"), appConfiguration("APP")}));
    installProfile(R"({"configRevision":3})");
    const std::string whole = storeBytes();
    // Makes sure there is a real store to cut, so the loop below cannot pass by having next to
    // nothing to do.
    ASSERT_GT(whole.size(), 100u);
    const json::Value expected = stored();
    // Trailing white space is left out, because a prefix that lacks only that is still complete
    // JSON and would load.
    const size_t end = whole.find_last_not_of(" \n\r\t") + 1;
    for (size_t length = 0; length < end; ++length) {
        SCOPED_TRACE(length);
        const std::string prefix = whole.substr(0, length);
        writeStore(prefix);
        expectOutput(bridge({"status"}), unreadable, 1);
        expectOutput(bridge({"install-profile"}, R"({"configRevision":4})"), unreadable, 1);
        // Fatal, since every later round would probably repeat the same failure.
        ASSERT_EQ(storeBytes(), prefix);
    }
    // The counterpart to the loop: with its last character back, the same text loads and gives the
    // same list.
    writeStore(whole.substr(0, end));
    EXPECT_EQ(stored(), expected);
    EXPECT_EQ(bridge({"status"}).exitCode, 0);
}

// Every file is replaced whole, so a call that only reads needs no lock and never waits for a writer;
// a call that must take a fault is a write, and waits its turn.
TEST_F(StoreTest, ReadsDoNotWaitForTheLock)
{
    installProfile();
    {
        // The holder is meant to outlast the bridge's 10 s limit, so a status that waited for the
        // lock would time out.
        HeldLock held = holdLock("store", "30");
        auto status = bridge({"status"}, "", 10s);
        ASSERT_FALSE(status.timedOut) << "a status read waited for the store lock";
        EXPECT_EQ(parseOneLine(status.out)["result"]["installed"], true);
    }
    simJson({"fault", "load-all-preferences", "D", "7", "Armed"});
    {
        HeldLock held = holdLock("store", "30");
        // Here the timeout is the expected result. The bridge is ended before it gets the lock, so
        // the fault is still armed for the next call, which reports it.
        EXPECT_TRUE(bridge({"status"}, "", 500ms).timedOut) << "a fault was taken without the lock";
    }
    expectOutput(bridge({"status"}),
                 R"({"error":"Armed","errorCode":7,"errorDomain":"D","ok":false,"stage":"load-all-preferences"})", 1);
}

// Bridges that clean up on-demand settings race netext-sim writers and readers: every list that
// anyone sees is a whole one, and every bridge either succeeds or fails cleanly.
TEST_F(StoreTest, ConcurrentWritersNeverTearTheStore)
{
    // The two lists differ in length, in the position of the app's entry and in its description,
    // so a mixture of them matches neither.
    const json::Value listA = json::Value::array({otherConfiguration("a"), appConfiguration("APP")});
    json::Value appB = appConfiguration("APP");
    appB["localizedDescription"] = "Other description";
    const json::Value listB = json::Value::array({appB, otherConfiguration("b"), otherConfiguration("c")});
    // A status may clean up whichever list it finds, so each list has a second legal form. The
    // other VPNs' entries stay as they are in both.
    json::Value cleanA = listA, cleanB = listB;
    cleanA[1] = cleaned(cleanA[1]);
    cleanB[0] = cleaned(cleanB[0]);
    const std::vector<json::Value> wholeLists = {listA, listB, cleanA, cleanB};
    store(listA);

    std::mutex failures;
    std::vector<std::string> problems;
    // Worker threads only collect their problems under the mutex. The main thread checks them once
    // all have been joined.
    auto note = [&](const std::string& problem) {
        std::lock_guard<std::mutex> lock(failures);
        problems.push_back(problem);
    };
    std::atomic<bool> writing{true};
    std::vector<std::thread> threads;
    // Sized before the threads start: each one writes its own element, and the vector must not
    // move its storage meanwhile.
    std::vector<RunResult> bridges(20);
    for (size_t i = 0; i < bridges.size(); ++i) threads.emplace_back([&, i] { bridges[i] = bridge({"status"}); });
    for (int writer = 0; writer < 2; ++writer)
        threads.emplace_back([&, writer] {
            for (int round = 0; round < 15; ++round) {
                // The writers run in opposite phase: in round 0 the first writes list A and the
                // second list B, in round 1 the other way round. So the contents keep changing.
                RunResult result = sim({"profiles", "set"}, json::write((round + writer) % 2 ? listB : listA));
                if (result.exitCode != 0) note("profiles set failed: " + result.err);
            }
        });
    // Kept apart from the other threads because it loops until the flag is cleared. Joining it
    // along with them would never return.
    std::thread reader([&] {
        while (writing) {
            RunResult result = sim({"profiles"});
            if (result.exitCode != 0) {
                note("profiles failed: " + result.err);
                continue;
            }
            try {
                json::Value list = json::read(result.out);
                if (std::find(wholeLists.begin(), wholeLists.end(), list) == wholeLists.end())
                    note("a list nobody wrote: " + result.out);
            } catch (const platform::SystemError&) {
                note("a torn list: " + result.out);
            }
        }
    });
    for (auto& thread : threads) thread.join();
    // Cleared only after the writers and bridges are done, so that the reader covers the whole
    // race, and before the join, so that it can leave its loop.
    writing = false;
    reader.join();

    EXPECT_EQ(problems, std::vector<std::string>());
    for (const auto& result : bridges) expectCleanOutcome(result);
    json::Value final = stored();
    EXPECT_NE(std::find(wholeLists.begin(), wholeLists.end(), final), wholeLists.end()) << final;
    EXPECT_EQ(temporaries(), std::vector<std::string>());
}

// A bridge killed at any instant of an installation leaves the list as it was before one of its
// saves or after it, and the next process is not held up by a lock that the dead one had.
TEST_F(StoreTest, KilledInstallationLeavesOldOrNewList)
{
    const json::Value before = json::Value::array({otherConfiguration("a"), appConfiguration("APP")});
    store(before);
    // The killed ones read an empty request, as this one does.
    installProfile();
    const json::Value installed = stored();
    ASSERT_NE(installed, before);
    // An installation over this list saves twice, first the on-demand clean-up and then the new
    // profile. A kill can therefore leave any of three lists.
    json::Value afterCleanup = before;
    afterCleanup[1] = cleaned(afterCleanup[1]);
    const std::vector<json::Value> wholeLists = {before, afterCleanup, installed};

    std::mt19937 random(std::random_device{}());
    // Random delays of 0 to 12 ms spread the kills over the start of the process, its saves and
    // possibly its end.
    std::uniform_int_distribution<int> delayMicroseconds(0, 12000);
    std::map<std::string, int> seen;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        // Each round starts from the old list again. This save also has to get past whatever lock
        // the process killed in the round before had held.
        store(before);
        pid_t pid = launch(bridgePath, {"install-profile"}, environment());
        std::this_thread::sleep_for(std::chrono::microseconds(delayMicroseconds(random)));
        ::kill(pid, SIGKILL);
        int status = 0;
        // Reaping the child makes sure it has ended before the list is read. A bridge that
        // finished before the signal is fine too: its pid stays reserved until this call.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);

        RunResult listed = sim({"profiles"});
        ASSERT_EQ(listed.exitCode, 0) << listed.err;
        json::Value list = parseOneLine(listed.out);
        auto found = std::find(wholeLists.begin(), wholeLists.end(), list);
        ASSERT_NE(found, wholeLists.end()) << listed.out;
        // The position in wholeLists gives the label: first is "before", last is "installed", the
        // one between is "cleaned". The assertion above has already ruled out a list that was not
        // found.
        ++seen[found == wholeLists.begin() ? "before" : found == wholeLists.end() - 1 ? "installed" : "cleaned"];
    }
    // The lock of the last one killed holds up nobody.
    store(before);
    expectOutput(
        bridge({"status"}),
        R"({"command":"status","ok":true,"result":{"enabled":false,"installed":true,"status":"disconnected","statusCode":1},"stage":"reload-preferences"})",
        0);
    // What the killed ones left half-written is gone after the next writes.
    simJson({"fault", "clear"});
    EXPECT_EQ(temporaries(), std::vector<std::string>());
    // The counts depend on timing, so they go into the test report and are not checked.
    for (const auto& [outcome, count] : seen) RecordProperty(outcome, count);
}

}  // namespace blackbox
