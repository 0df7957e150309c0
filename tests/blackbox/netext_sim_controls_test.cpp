/*
 * These tests run the netext-sim program as a separate process and pin down its command line: exit
 * codes, exact output and error texts, and the files it leaves under the simulated root. A typical
 * test sets some state with one call, lets the bridge program act on it, and then reads the result
 * back through another call or from disk. The two programs share nothing but that root, so a
 * setting made by one process has to be stored before the next can see it. Malformed calls are
 * expected to exit 2, while well-formed calls that cannot be carried out exit 1.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "harness.h"

namespace blackbox {

namespace fs = std::filesystem;

namespace {

// One saved configuration as a bare JSON object. `profiles set` takes a list, so the tests put
// brackets around it.
const std::string packetTunnelEntry =
    R"({"identifier":"APP","enabled":true,)"
    R"("protocol":{"class":"NETunnelProviderProtocol","providerBundleIdentifier":"com.velmoray.network.PacketTunnel"}})";

// Needed where a test starts the program itself, to choose its output or its working directory,
// instead of going through sim().
std::string netextSim() { return buildDirectory() + "/netext-sim"; }

// Text without a newline comes back whole, because find then gives npos and substr takes
// everything.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// A list whose last entry's deepest container is `levels` deep, the entry itself counted.
std::string listNesting(int levels, const std::string& before = "")
{
    // `before` goes into the array as it stands, so entries passed there must end with a comma:
    // "{}," makes the deep entry the second one.
    std::string list = "[" + before;
    list.append(R"({"identifier":"deep","x":)");
    // The entry object is the first level, so one bracket pair fewer than `levels` is added: 3
    // gives [{"identifier":"deep","x":[[]]}]. `levels` must be at least 2, since with 1 the key x
    // would have no value and the text would not be JSON.
    list.append(static_cast<size_t>(levels - 1), '[').append(static_cast<size_t>(levels - 1), ']');
    return list.append("}]");
}

}  // namespace

// Adds to the shared fixture a way to send the program's output to a chosen path, and the bridge's
// answer for a log that never came.
class NetextSimControlsTest : public SimulatedSystem {
protected:
    // Runs netext-sim with its standard output on the given path.
    RunResult simWritingTo(const std::string& output, const std::vector<std::string>& arguments)
    {
        // With `sh -c`, the first argument after the script becomes $0 and the rest become "$@",
        // so $0 is the program to run. exec replaces the shell, which makes the exit status the
        // program's own. The output path becomes part of the script text, so it must be a plain
        // word such as /dev/full.
        std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" >" + output, netextSim()};
        // Passed as separate words, so the shell neither splits them nor expands anything in them.
        shell.insert(shell.end(), arguments.begin(), arguments.end());
        return runProgram("/bin/sh", shell, "", environment());
    }
    // The line a read-log answers when the provider gave nothing usable.
    const std::string noLog =
        R"({"error":"Packet Tunnel did not return its log","ok":false,"stage":"load-all-preferences"})";
};

// Checks the general help, the help for a single command, and the refusal of help calls that make
// no sense.
TEST_F(NetextSimControlsTest, HelpPrintsTheUsageOnStandardOutput)
{
    for (const std::vector<std::string>& call : std::vector<std::vector<std::string>>{{"help"}, {"--help"}}) {
        SCOPED_TRACE(call[0]);
        RunResult help = sim(call);
        EXPECT_EQ(help.exitCode, 0);
        EXPECT_EQ(help.err, "");
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(help.out.rfind("usage:\n  netext-sim reset\n", 0), 0u) << help.out;
        for (const char* form :
             {"  netext-sim fault OP DOMAIN CODE DESCRIPTION [--after N] [--times N]\n",
              "  netext-sim fault start-tunnel|send-provider-message refuse [--after N] [--times N]\n",
              "  netext-sim tunnel [--profile ID] disconnect-error none\n",
              "  netext-sim provider reply live|none|silent\n", "  netext-sim provider connect-delay MS\n",
              "  netext-sim provider status-file FILE|none\n", "  netext-sim provider crash|hang|resume\n",
              "  netext-sim hold store|install SECONDS\n", "  netext-sim --version\n"})
            EXPECT_NE(help.out.find(form), std::string::npos) << form;
        // "none" belongs to disconnect-error; the tunnel itself refuses it.
        EXPECT_EQ(help.out.find("] none"), std::string::npos);
        EXPECT_EQ(help.out.find("| none"), std::string::npos);
        EXPECT_EQ(sim({"tunnel", "none"}).exitCode, 2);
    }
    // Help for one command is compared in full, so forms of other commands in it would fail the
    // test.
    RunResult one = sim({"help", "container"});
    EXPECT_EQ(one.exitCode, 0);
    EXPECT_EQ(one.out, "usage:\n"
                       "  netext-sim container\n"
                       "      print the app group container's path and whether it exists\n"
                       "  netext-sim container create|remove\n"
                       "      create or remove it\n");
    // An unknown topic, two topics at once, and an argument to an option that takes none. Standard
    // output stays empty, so a caller that captures it gets no half answer.
    for (const std::vector<std::string>& call :
         std::vector<std::vector<std::string>>{{"help", "bogus"}, {"help", "tunnel", "fault"}, {"--version", "x"}}) {
        RunResult bad = sim(call);
        EXPECT_EQ(bad.exitCode, 2);
        EXPECT_EQ(bad.out, "");
    }
}

TEST_F(NetextSimControlsTest, Version)
{
    RunResult version = sim({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.err, "");
    // regex_match has to cover the whole text, so anything before or after the one line fails. The
    // digits are left open so that a new version number does not break the test.
    EXPECT_TRUE(std::regex_match(version.out, std::regex(R"(\{"version":"[0-9]+\.[0-9]+\.[0-9]+"\}\n)")))
        << version.out;
}

// Output that is lost must show in the exit code, whether the device is full or the reader has
// closed its end.
TEST_F(NetextSimControlsTest, OutputThatCannotBeWrittenExitsOne)
{
    // Gives `profiles` and `tunnel` a saved configuration to print, so that the write is what
    // fails.
    simJson({"profiles", "set"}, "[" + packetTunnelEntry + "]");
    // Besides calls that just print, the list has two that do something first, `hold` and `fault
    // clear`. They must report the lost output too.
    for (const std::vector<std::string>& call : std::vector<std::vector<std::string>>{{"help"},
                                                                                      {"--version"},
                                                                                      {"profiles"},
                                                                                      {"fault"},
                                                                                      {"tunnel"},
                                                                                      {"extension"},
                                                                                      {"provider"},
                                                                                      {"hold", "store", "0"},
                                                                                      {"fault", "clear"}}) {
        SCOPED_TRACE(call[0]);
        // On Linux, /dev/full fails each write with ENOSPC, which is where the system's text in
        // the expected message comes from.
        RunResult full = simWritingTo("/dev/full", call);
        EXPECT_EQ(full.exitCode, 1);
        EXPECT_EQ(full.err, "netext-sim: cannot write the output: No space left on device\n");
    }
    // A reader that has gone away is the same failure, not a signal.
    int out[2];
    // The read end is closed before the program starts, so its first write already finds a pipe
    // without a reader. Closing it later would let a quick child write successfully into the
    // pipe's buffer.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ::close(out[0]);
    pid_t pid = launch(netextSim(), {"help"}, environment(), -1, out[1]);
    ::close(out[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Writing to such a pipe raises SIGPIPE, which by default kills the process. WIFEXITED is
    // false in that case, and the message then names the signal.
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

// Pins the exact first line for each kind of bad call, and that the usage follows it directly.
TEST_F(NetextSimControlsTest, MessagesOfBadCalls)
{
    // Some rows fix which check comes first. `provider bogus x y` is reported as an unknown
    // command, not as a wrong number of arguments. The connect-delay rows stand just outside the
    // range at both ends, with -1 and 3600001.
    const struct {
        std::vector<std::string> call;
        std::string message;
    } cases[] = {
        {{}, "netext-sim: a command is needed"},
        {{"bogus"}, "netext-sim: unknown command: bogus"},
        {{"provider", "bogus"}, "netext-sim: unknown provider command: bogus"},
        {{"provider", "bogus", "x", "y"}, "netext-sim: unknown provider command: bogus"},
        {{"provider", "reply"}, "netext-sim: provider reply: wrong number of arguments"},
        {{"provider", "reply", ""}, "netext-sim: provider reply needs none, live, silent or a FILE"},
        {{"provider", "fail-start", ""}, "netext-sim: provider fail-start needs a TEXT that is not empty, or none"},
        {{"make-bundle", ""}, "netext-sim: make-bundle needs a directory, not an empty name"},
        {{"tunnel", "none"}, "netext-sim: unknown tunnel command: none"},
        {{"fault", "start-tunnel", "D", "1", "T", "--times", "0"}, "netext-sim: --times must be at least 1"},
        {{"fault", "start-tunnel", "D", "1", "T", "--after", "-1"}, "netext-sim: --after must be at least 0"},
        {{"extension", "approve", "now"}, "netext-sim: extension approve: wrong number of arguments"},
        {{"fault", "load-all-preferences", "refuse"},
         "netext-sim: only start-tunnel and send-provider-message can be refused without an error"},
        {{"fault", "start-tunnel", "refuse", "now"}, "netext-sim: fault: wrong number of arguments"},
        {{"provider", "connect-delay"}, "netext-sim: provider connect-delay: wrong number of arguments"},
        {{"provider", "connect-delay", "soon"}, "netext-sim: MS must be an integer, not \"soon\""},
        {{"provider", "connect-delay", "-1"}, "netext-sim: MS must be from 0 to 3600000"},
        {{"provider", "connect-delay", "3600001"}, "netext-sim: MS must be from 0 to 3600000"},
        {{"provider", "status-file"}, "netext-sim: provider status-file: wrong number of arguments"},
        {{"provider", "status-file", ""}, "netext-sim: provider status-file needs a FILE or none"},
        {{"provider", "crash", "now"}, "netext-sim: provider crash: wrong number of arguments"},
        {{"hold"}, "netext-sim: hold: wrong number of arguments"},
        {{"hold", "store"}, "netext-sim: hold: wrong number of arguments"},
        {{"hold", "everything", "1"}, "netext-sim: hold needs store or install, not everything"},
    };
    for (const auto& [call, message] : cases) {
        SCOPED_TRACE(message);
        RunResult bad = sim(call);
        EXPECT_EQ(bad.exitCode, 2);
        EXPECT_EQ(bad.out, "");
        EXPECT_EQ(firstLine(bad.err), message);
        // The eight characters after the message are a newline, "usage:" and another newline, so
        // nothing may stand between the message and the usage.
        EXPECT_EQ(bad.err.substr(message.size(), 8), "\nusage:\n");
    }
    // The refused make-bundle call with the empty name must not have left a bundle in the
    // temporary directory.
    EXPECT_FALSE(fs::exists(temporary + "/Velmoray Network.app"));
    // A command's bad call shows that command's forms only.
    RunResult bad = sim({"container", "make"});
    EXPECT_EQ(bad.err, "netext-sim: unknown container command: make\n"
                       "usage:\n"
                       "  netext-sim container\n"
                       "      print the app group container's path and whether it exists\n"
                       "  netext-sim container create|remove\n"
                       "      create or remove it\n");
}

// Checks the number format that `hold` takes, and that the accepted value is echoed in its answer.
TEST_F(NetextSimControlsTest, HoldTakesSecondsToTheMillisecondUpToAnHour)
{
    // The values break different rules: below 0, above 3600 by a millisecond and by a second, four
    // decimals, a point without digits on one side, exponent and hexadecimal forms, nothing at
    // all, and a word.
    for (const char* seconds : {"-1", "3600.001", "3601", "1.2345", "1.", ".5", "1e3", "0x10", "", "soon"}) {
        SCOPED_TRACE(seconds);
        RunResult bad = sim({"hold", "store", seconds});
        EXPECT_EQ(bad.exitCode, 2);
        EXPECT_EQ(bad.out, "");
        EXPECT_EQ(firstLine(bad.err),
                  std::string("netext-sim: SECONDS must be a number of seconds from 0 to 3600, to the millisecond, "
                              "not \"") +
                      seconds + "\"");
    }
    EXPECT_EQ(simJson({"hold", "install", "0"})["seconds"], 0);
    // 0.125 is exact in binary floating point, so it can be compared with equality, and it uses
    // all three decimals that are allowed.
    EXPECT_EQ(simJson({"hold", "store", "0.125"})["seconds"], 0.125);
}

// A reply file that is refused must be named with the reason, and the earlier reply mode must stay
// in force.
TEST_F(NetextSimControlsTest, ReplyFilesThatCannotBeReadSayWhy)
{
    // Nothing writes to this FIFO, so a program that simply opened it for reading would block. The
    // timedOut check below would show that.
    const std::string fifo = temporary + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string huge = temporary + "/huge";
    std::ofstream(huge).close();
    // One byte over the limit: 64 * 1024 * 1024 is 67108864, and the file gets 67108865. Resizing
    // sets the length without the test having to write that much data.
    fs::resize_file(huge, 64 * 1024 * 1024 + 1);
    const struct {
        std::string path;
        std::string reason;
    } cases[] = {
        {temporary + "/missing", "No such file or directory"},
        {temporary, "not a regular file"},
        {fifo, "not a regular file"},
        {huge, "larger than 64 MiB"},
    };
    // Puts a known mode in place, so that the check after the loop can tell an untouched setting
    // from a changed one.
    simJson({"provider", "reply", "none"});
    for (const auto& [path, reason] : cases) {
        SCOPED_TRACE(path);
        RunResult refused = sim({"provider", "reply", path});
        EXPECT_FALSE(refused.timedOut);
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, "netext-sim: cannot read " + path + ": " + reason + "\n");
    }
    // The mode from before the loop is still the whole content of the file, and no partial copy of
    // a refused file is left beside it.
    EXPECT_EQ(readFile(root + "/controls.json"), "{\"providerReply\":\"none\"}\n");
    EXPECT_FALSE(fs::exists(root + "/provider-reply"));

    // The largest reply that is taken.
    fs::resize_file(huge, 64 * 1024 * 1024);
    // Exactly 67108864 bytes are accepted, so the limit is inclusive. The size of the stored copy
    // shows that it was not cut short.
    EXPECT_EQ(sim({"provider", "reply", huge}).exitCode, 0);
    EXPECT_EQ(fs::file_size(root + "/provider-reply"), 64u * 1024 * 1024);
}

// The reply is taken at the moment it is set, and the stored copy lives only as long as the file
// mode does.
TEST_F(NetextSimControlsTest, AReplyFileIsCopiedWhenSetAndRemovedByEveryOtherMode)
{
    installProfile();
    const std::string reply = temporaryFile("reply", "first");
    simJson({"provider", "reply", reply});
    // The source file changes after the call, yet the bridge still gets "first". A program that
    // remembered just the path would answer "changed later".
    temporaryFile("reply", "changed later");
    expectOutput(bridge({"read-log"}, R"({"type":"tun"})"),
                 R"({"command":"read-log","ok":true,"result":{"log":"first"},"stage":"load-all-preferences"})", 0);
    for (const char* mode : {"live", "none", "silent"}) {
        SCOPED_TRACE(mode);
        // Set again in each round, because the mode of the round before has removed the copy. The
        // assertion after it makes sure there is something to remove.
        simJson({"provider", "reply", reply});
        ASSERT_TRUE(fs::exists(root + "/provider-reply"));
        simJson({"provider", "reply", mode});
        EXPECT_FALSE(fs::exists(root + "/provider-reply"));
    }
    // A name that is also a word is given as a path.
    temporaryFile("none", "not the word");
    // The slash in ./none is what keeps it from being read as the mode word. The shell is there to
    // change the working directory first, so the program's own path has to be absolute.
    RunResult byPath =
        runProgram("/bin/sh", {"-c", "cd \"$1\" && exec \"$0\" provider reply ./none", netextSim(), temporary}, "",
                   environment());
    EXPECT_EQ(byPath.exitCode, 0) << byPath.err;
    EXPECT_EQ(readFile(root + "/provider-reply"), "not the word");
}

// The bridge's own bound on the reply shows, and the provider goes on running.
TEST_F(NetextSimControlsTest, ASilentProviderNeverAnswers)
{
    installProfile();
    // Kept to show later that the same process is still there and was not replaced by a new one.
    pid_t pid = startTunnel();
    simJson({"provider", "reply", "silent"});
    // The test's own limit of 30 seconds lies well above the bridge's, so it is the bridge that
    // gives up and prints an answer.
    RunResult read = bridge({"read-log"}, R"({"type":"tun"})", 30s);
    expectOutput(read, noLog, 1);
    // An early failure would print the same line, so the elapsed time is what proves that the
    // bridge really waited for a reply.
    EXPECT_GE(read.elapsed, 9500ms);
    json::Value provider = simJson({"provider"});
    EXPECT_EQ(provider["running"], true);
    EXPECT_EQ(provider["pid"], pid);
    // Signal 0 delivers nothing and only checks that the process exists. This confirms from the
    // system what netext-sim reports.
    EXPECT_EQ(::kill(pid, 0), 0);
    // The message counts as received although it was not answered.
    EXPECT_EQ(provider["messages"].size(), 1u);
    // No restart lies in between: the running provider picks up the new mode and answers the next
    // message.
    simJson({"provider", "reply", "live"});
    RunResult live = bridge({"read-log"}, R"({"type":"tun"})");
    EXPECT_EQ(live.exitCode, 0) << live.out;
}

TEST_F(NetextSimControlsTest, AFaultOfSomeTimesFiresThoseTimesThenIsGone)
{
    // The first call is to pass, the two after it are to fail, and then the fault is to vanish.
    RunResult set = sim({"fault", "load-all-preferences", "D", "9", "T", "--times", "2", "--after", "1"});
    EXPECT_EQ(set.exitCode, 0) << set.err;
    EXPECT_EQ(set.out,
              R"({"faults":{"load-all-preferences":{"after":1,"code":9,"description":"T","domain":"D","times":2}}})"
              "\n");
    const std::string ok =
        R"({"command":"status","ok":true,"result":{"enabled":false,"installed":false,"status":"disconnected","statusCode":1},"stage":"load-all-preferences"})";
    const std::string failed =
        R"({"error":"T","errorCode":9,"errorDomain":"D","ok":false,"stage":"load-all-preferences"})";
    // The countdown runs like this: call one passes and takes `after` from 1 to 0, call two fails
    // and takes `times` from 2 to 1, call three fails and removes the entry, and call four passes
    // again.
    expectOutput(bridge({}), ok, 0);
    expectOutput(bridge({}), failed, 1);
    expectOutput(sim({"fault"}),
                 R"({"faults":{"load-all-preferences":{"after":0,"code":9,"description":"T","domain":"D","times":1}}})",
                 0);
    expectOutput(bridge({}), failed, 1);
    expectOutput(sim({"fault"}), R"({"faults":{}})", 0);
    expectOutput(bridge({}), ok, 0);
}

// A refusal is stored in the same form as other faults, with code 0 and both texts empty.
TEST_F(NetextSimControlsTest, ARefusalIsAFaultWithoutAnError)
{
    expectOutput(sim({"fault", "start-tunnel", "refuse", "--times", "2"}),
                 R"({"faults":{"start-tunnel":{"after":0,"code":0,"description":"","domain":"","times":2}}})", 0);
    // The option stands before the operation here, and the fault set earlier is kept. The
    // operations come out in alphabetical order, not in the order they were set, and a missing
    // --times shows as null.
    expectOutput(sim({"fault", "--after", "1", "send-provider-message", "refuse"}),
                 R"({"faults":{"send-provider-message":{"after":1,"code":0,"description":"","domain":"","times":null},)"
                 R"("start-tunnel":{"after":0,"code":0,"description":"","domain":"","times":2}}})",
                 0);
}

// Listing must work without a faults file and must not create one.
TEST_F(NetextSimControlsTest, FaultAloneListsWithoutWriting)
{
    expectOutput(sim({"fault"}), R"({"faults":{}})", 0);
    EXPECT_FALSE(fs::exists(root + "/faults.json"));
    simJson({"fault", "start-tunnel", "D", "-1", "T"});
    // Empty texts and code 0 are accepted as ordinary arguments, and the stored entry has the same
    // values that `refuse` gives.
    simJson({"fault", "send-provider-message", "", "0", "", "--times", "3"});
    expectOutput(sim({"fault"}),
                 R"({"faults":{"send-provider-message":{"after":0,"code":0,"description":"","domain":"","times":3},)"
                 R"("start-tunnel":{"after":0,"code":-1,"description":"T","domain":"D","times":null}}})",
                 0);
}

TEST_F(NetextSimControlsTest, ExtensionShowsThePolicy)
{
    // Pairs the words after `extension policy` with the JSON they must produce. The quotes in the
    // failure text check the escaping, and -3 checks that a negative code is not taken for an
    // option.
    const struct {
        std::vector<std::string> policy;
        std::string shown;
    } cases[] = {
        {{"approval"}, R"({"kind":"approval"})"},
        {{"reboot"}, R"({"kind":"reboot"})"},
        {{"fail", "D", "-3", "T \"x\""}, R"({"code":-3,"description":"T \"x\"","domain":"D","kind":"fail"})"},
        {{"complete"}, R"({"kind":"complete"})"},
    };
    for (const auto& [policy, shown] : cases) {
        SCOPED_TRACE(shown);
        std::vector<std::string> call = {"extension", "policy"};
        call.insert(call.end(), policy.begin(), policy.end());
        EXPECT_EQ(json::write(simJson(call)["policy"]), shown);
        // Asked a second time by a new process, which shows that the policy was stored and not
        // merely echoed.
        EXPECT_EQ(json::write(simJson({"extension"})["policy"]), shown);
    }
}

// A decision must take effect in the answer to the very call that makes it, and it can be made
// only once.
TEST_F(NetextSimControlsTest, ApproveAndDenyPrintTheStateAfterTheDecision)
{
    for (const char* decision : {"approve", "deny"}) {
        SCOPED_TRACE(decision);
        simJson({"extension", "policy", "approval"});
        // Under the approval policy the installer waits for a decision, so it has to run on
        // another thread while this one decides.
        auto running = std::async(std::launch::async, [this] { return bridge({"install-profile"}, "{}", 30s); });
        bool pending = false;
        // Polls for up to 200 * 50 ms, which is about 10 seconds plus the time of the calls,
        // because the request appears only once the bridge has got that far.
        for (int attempt = 0; attempt < 200 && !pending; ++attempt) {
            pending = !simJson({"extension"})["pending"].is_null();
            if (!pending) std::this_thread::sleep_for(50ms);
        }
        // If this fails, the test returns and the future's destructor waits for the bridge, which
        // has its own limit of 30 seconds.
        ASSERT_TRUE(pending);
        json::Value after = simJson({"extension", decision});
        EXPECT_EQ(after["policy"], json::Value({{"kind", "approval"}}));
        // The system decides at once, whether or not the installer still waits.
        EXPECT_TRUE(after["pending"].is_null()) << after;
        // Approval leaves one activated extension, denial leaves none.
        EXPECT_EQ(after["activated"].size(), std::string(decision) == "approve" ? 1u : 0u);
        // Waits for the installer to finish before the next decision and the reset. Its result is
        // not looked at, since this test is about what netext-sim prints.
        running.get();
        RunResult again = sim({"extension", decision});
        // Exit code 1 and not 2, because the call itself is well formed and there is just nothing
        // to decide.
        EXPECT_EQ(again.exitCode, 1);
        EXPECT_EQ(again.err, "netext-sim: no activation request is pending\n");
        // Without this, the extension approved in the first round would still be listed in the
        // second, where none is expected.
        sim({"reset"});
    }
}

// A list is either stored in a form that can be read again or refused with the store left as it
// was.
TEST_F(NetextSimControlsTest, ProfilesSetRefusesWhatTheStoreCouldNotReadBack)
{
    const std::string deepest = listNesting(510);
    RunResult kept = sim({"profiles", "set"}, deepest);
    EXPECT_EQ(kept.exitCode, 0) << kept.err;
    // The output can equal the input because the input is already compact and its keys are in
    // alphabetical order.
    EXPECT_EQ(kept.out, deepest + "\n");
    EXPECT_EQ(sim({"profiles"}).out, deepest + "\n");
    // The bridge has to be able to read the deepest accepted list too, not just netext-sim.
    EXPECT_EQ(bridge({}).exitCode, 0);

    const std::string before = readFile(root + "/preferences.json");
    // Entries are counted from 1, so the leading "{}," makes the deep one entry 2. The rows with
    // "secret" as a value also show that a message names the key or the position but does not
    // repeat the value.
    const struct {
        std::string input;
        std::string message;
    } cases[] = {
        {listNesting(511, "{},"),
         "netext-sim: entry 2: nested more than 510 levels deep, more than the store can read back"},
        {R"([{"identifier":"a","enabled":true,"enabled":false}])",
         "netext-sim: standard input: JSON text has an object with the same key twice, in item 1 of the top-level "
         "array"},
        {R"([{},{"protocol":{"class":"X","providerConfiguration":{"secret":"1","secret":"2"}}}])",
         "netext-sim: standard input: JSON text has an object with the same key twice, in item 2 of the top-level "
         "array"},
        {R"([{"onDemandRules":[1]}])", "netext-sim: entry 1: each of \"onDemandRules\" must be an object"},
        {R"([{"identifier":"secret"},{},{"identifier":"secret"}])",
         "netext-sim: entry 3: \"identifier\" is the same as in entry 1"},
    };
    for (const auto& [input, message] : cases) {
        SCOPED_TRACE(message);
        RunResult refused = sim({"profiles", "set"}, input);
        EXPECT_EQ(refused.exitCode, 2);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(firstLine(refused.err), message);
        // Compares the raw file after each refusal, so even a rewrite with different formatting
        // would be noticed.
        EXPECT_EQ(readFile(root + "/preferences.json"), before);
    }
}

TEST_F(NetextSimControlsTest, AStoreThatCannotBeReadIsAFailureWithItsReason)
{
    simJson({"profiles", "set"}, "[" + packetTunnelEntry + "]");
    // Opening the stream empties the valid store, and the text written is cut off in mid-array.
    // The temporary stream is closed at the end of this statement, so the next command sees the
    // broken file on disk.
    std::ofstream(root + "/preferences.json", std::ios::binary) << R"({"configurations":[)";
    for (const std::vector<std::string>& call : std::vector<std::vector<std::string>>{{"profiles"}, {"tunnel"}}) {
        SCOPED_TRACE(call[0]);
        RunResult failed = sim(call);
        // The arguments are right and the state is not, hence 1. The error text is compared in
        // full, so no usage may follow it.
        EXPECT_EQ(failed.exitCode, 1);
        EXPECT_EQ(failed.out, "");
        EXPECT_EQ(failed.err, "netext-sim: cannot read the saved configurations in " + root +
                                  "/preferences.json: it is not a valid store\n");
    }
}

}  // namespace blackbox
