/*
 * Runs the bridge's status command against a simulated system and checks its output line and exit
 * code. A test sets up what the bridge will find, namely a stored profile, a scripted tunnel
 * status and a status file in the container, then calls bridge and hands the result to
 * expectOutput. statusLine wraps the expected result object in the common envelope, so that a test
 * spells out only the part that varies. Much of the code is about status files that are absent,
 * malformed, unreadable or too large: the command must then still succeed and simply leave out
 * diagnostics.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "harness.h"

namespace blackbox {

namespace fs = std::filesystem;

namespace {

// The result is pasted in as finished JSON text, so callers must write its keys in sorted order
// and without spaces, the way the bridge prints them.
std::string statusLine(const std::string& result, const std::string& stage = "load-all-preferences")
{
    return R"({"command":"status","ok":true,"result":)" + result + R"(,"stage":")" + stage + R"("})";
}

// The two usual answers without diagnostics. With no profile at all, the status is still
// disconnected with code 1; only the two flags differ.
const std::string notInstalled = R"({"enabled":false,"installed":false,"status":"disconnected","statusCode":1})";
const std::string installedIdle = R"({"enabled":true,"installed":true,"status":"disconnected","statusCode":1})";

// A list of one profile, in the form that the simulator's "profiles set" command reads.
// ProfileThatIsNotEnabled needs its enabled member to be present and false.
const char* appProfile = R"([{"identifier":"APP","localizedDescription":"Velmoray Network","enabled":false,
    "onDemandEnabled":false,"protocol":{"class":"NETunnelProviderProtocol",
    "providerBundleIdentifier":"com.velmoray.network.PacketTunnel","serverAddress":"Velmoray Network"}}])";

}  // namespace

using StatusReportTest = SimulatedSystem;

TEST_F(StatusReportTest, NoProfileNoStatusFile)
{
    expectOutput(bridge({"status"}), statusLine(notInstalled), 0);
    // A container without the file is no different.
    simJson({"container", "create"});
    expectOutput(bridge({"status"}), statusLine(notInstalled), 0);
}

// Diagnostics depend on the file alone: they are reported although installed is false.
TEST_F(StatusReportTest, NoProfileButStatusFileFromEarlierInstallation)
{
    writeStatusFile(R"({"state":"disconnected","phase":"stopped","updatedAt":1700000000.25,"configRevision":3})");
    expectOutput(
        bridge({"status"}),
        statusLine(
            R"({"diagnostics":{"configRevision":3,"phase":"stopped","state":"disconnected","updatedAt":1700000000.25},"enabled":false,"installed":false,"status":"disconnected","statusCode":1})"),
        0);
}

// A stored profile without "enabled" is not enabled, as one that says false.
TEST_F(StatusReportTest, ProfileThatIsNotEnabled)
{
    // Both stored lists come from the same text, so the enabled member is the only difference
    // between the two rounds.
    json::Value withoutFlag = json::read(appProfile);
    withoutFlag[0].erase("enabled");
    for (const std::string& stored : {std::string(appProfile), json::write(withoutFlag)}) {
        simJson({"profiles", "set"}, stored);
        expectOutput(bridge({"status"}),
                     statusLine(R"({"enabled":false,"installed":true,"status":"disconnected","statusCode":1})"), 0);
    }
}

// Codes 0 to 5 have names of their own; the others tried here, negative ones and both 32-bit ends
// included, are unknown. statusCode still carries the raw number, so 7 gives "unknown" together
// with 7.
TEST_F(StatusReportTest, StatusNamesByRawValue)
{
    installProfile();
    const std::pair<const char*, const char*> cases[] = {
        {"0", "invalid"},     {"1", "disconnected"},     {"2", "connecting"},        {"3", "connected"},
        {"4", "reasserting"}, {"5", "disconnecting"},    {"6", "unknown"},           {"7", "unknown"},
        {"-1", "unknown"},    {"2147483647", "unknown"}, {"-2147483648", "unknown"},
    };
    for (const auto& [raw, name] : cases) {
        SCOPED_TRACE(raw);
        simJson({"tunnel", "script", raw});
        expectOutput(bridge({"status"}),
                     statusLine(std::string(R"({"enabled":true,"installed":true,"status":")") + name +
                                R"(","statusCode":)" + raw + "}"),
                     0);
    }
}

// The simulator hands out one scripted status per read and then repeats the last one. Four runs
// over 2, 3, 5 must therefore see 2, 3, 5 and 5; a second read within one run would swallow a
// value and shift the rest.
TEST_F(StatusReportTest, StatusIsReadOncePerRun)
{
    installProfile();
    simJson({"tunnel", "script", "2", "3", "5"});
    // The runs pass no command at all, and the expected line still names status: it is the default
    // command.
    for (const char* expected :
         {R"("status":"connecting","statusCode":2)", R"("status":"connected","statusCode":3)",
          R"("status":"disconnecting","statusCode":5)", R"("status":"disconnecting","statusCode":5)"})
        expectOutput(bridge({}), statusLine(std::string(R"({"enabled":true,"installed":true,)") + expected + "}"), 0);
}

// The object is parsed and written anew, not copied as text. Keys are sorted by byte value at each
// depth, so the empty key comes first and "B" precedes "alpha", and 1.50 becomes 1.5. Members of
// an unexpected type, such as a text updatedAt or a revision of 2.5, pass through unchanged.
TEST_F(StatusReportTest, DiagnosticsAreCopiedWholeWithSortedKeys)
{
    installProfile();
    writeStatusFile(R"({"zeta":1,"alpha":{"b":2,"a":[3,{"y":1,"x":2}]},"state":"connected","updatedAt":"yesterday",)"
                    R"("configRevision":2.5,"lastStopReason":"none","path":"a/b","text":"\u00e9\u0001\u007f\n\"\\",)"
                    R"("num":1.50,"":null,"B":true,"big":-9223372036854775808})");
    // The escaped e-acute comes out as its two UTF-8 bytes and DEL as a raw byte, while control
    // character 1 stays escaped. The slash gains a backslash.
    expectOutput(bridge({"status"}),
                 statusLine(
                     "{\"diagnostics\":{\"\":null,\"B\":true,\"alpha\":{\"a\":[3,{\"x\":2,\"y\":1}],\"b\":2},"
                     "\"big\":-9223372036854775808,\"configRevision\":2.5,\"lastStopReason\":\"none\",\"num\":1.5,"
                     "\"path\":\"a\\/b\",\"state\":\"connected\",\"text\":\"\xC3\xA9\\u0001\x7f\\n\\\"\\\\\","
                     "\"updatedAt\":\"yesterday\",\"zeta\":1},"
                     "\"enabled\":true,\"installed\":true,\"status\":\"disconnected\",\"statusCode\":1}"),
                 0);
}

// An integer beyond either 64-bit end can only be a double; written as the nearest integer it would
// claim a value the file never held.
TEST_F(StatusReportTest, IntegersBeyondTheRangesAreDoubles)
{
    installProfile();
    // "below" is one less than the signed 64-bit minimum and "highest" is exactly the unsigned
    // maximum, so the values lie on both sides of each end.
    writeStatusFile(R"({"below":-9223372036854775809,"lowest":-9223372036854775808,"above":18446744073709551616,)"
                    R"("highest":18446744073709551615,"far":-99999999999999999999})");
    expectOutput(bridge({"status"}),
                 statusLine("{\"diagnostics\":{\"above\":1.8446744073709552e19,\"below\":-9.223372036854776e18,"
                            "\"far\":-1e20,\"highest\":18446744073709551615,\"lowest\":-9223372036854775808},"
                            "\"enabled\":true,\"installed\":true,\"status\":\"disconnected\",\"statusCode\":1}"),
                 0);
}

// The answer holds the file two levels down: a file nested deeper than 510 levels would make an
// answer that no reader with the 512 limit, the bridge's own included, could read back.
TEST_F(StatusReportTest, StatusFileNestedBeyondWhatTheAnswerCanHold)
{
    installProfile();
    // Counts the innermost empty array as a level: nested(3) is {"a":{"a":[]}}. levels must be at
    // least 1, otherwise the number of closing braces wraps round to a huge size.
    const auto nested = [](int levels) {
        std::string text;
        for (int level = 1; level < levels; ++level) text += R"({"a":)";
        return text + "[]" + std::string(static_cast<size_t>(levels - 1), '}');
    };
    writeStatusFile(nested(510));
    RunResult result = bridge({"status"});
    ASSERT_EQ(result.exitCode, 0);
    expectOutput(result,
                 statusLine("{\"diagnostics\":" + nested(510) +
                            R"(,"enabled":true,"installed":true,"status":"disconnected","statusCode":1})"),
                 0);
    // 510 levels of file inside the result object and the outer object make 512, the deepest text
    // that can still be read.
    EXPECT_NO_THROW(json::read(result.out));
    // Files of 511 and 512 levels are within the reader's limit by themselves, so they are refused
    // for the depth of the answer; 513 is beyond the limit already.
    for (int levels : {511, 512, 513}) {
        SCOPED_TRACE(levels);
        writeStatusFile(nested(levels));
        expectOutput(bridge({"status"}), statusLine(installedIdle), 0);
    }
}

// None of these is exactly one well-formed JSON object: some have another type at the top, some
// are cut off or carry extra text, some are not valid UTF-8. The command succeeds all the same.
TEST_F(StatusReportTest, FileContentsThatGiveNoDiagnostics)
{
    installProfile();
    using namespace std::string_literals;
    // The s suffix keeps the embedded NUL bytes. Without it the literal would end at its first
    // NUL, and "{}\0" would shrink to {}, which does give diagnostics. The entries of 10000
    // brackets go far beyond the nesting limit.
    const std::string contents[] = {
        "",
        "[]",
        R"([{"state":"connected"}])",
        "5",
        "null",
        "\"connected\"",
        " ",
        "{",
        R"({"state":"connected")",
        R"({"state":"connected"}})",
        R"({"state":"connected"} {})",
        "{\"state\":\"\xFF\"}",
        "{\"state\":\"\xED\xA0\x80\"}",
        "\xFF\xFE{\0}\0"s,
        "{}\0"s,
        std::string(10000, '[') + std::string(10000, ']'),
        std::string(10000, '{'),
    };
    for (const auto& content : contents) {
        // Cut to 40 characters because the longest entry has 20000; an empty content is fine, as
        // substr accepts a start equal to the size.
        SCOPED_TRACE(content.substr(0, 40));
        writeStatusFile(content);
        expectOutput(bridge({"status"}), statusLine(installedIdle), 0);
    }
}

// An empty object is still an object, so diagnostics appears as {} and is not left out as it is
// for an unusable file.
TEST_F(StatusReportTest, EmptyObjectGivesEmptyDiagnostics)
{
    installProfile();
    writeStatusFile("{}");
    expectOutput(bridge({"status"}),
                 statusLine(
                     R"({"diagnostics":{},"enabled":true,"installed":true,"status":"disconnected","statusCode":1})"),
                 0);
    // Whitespace around the object is fine.
    writeStatusFile(" \n{ }\n");
    expectOutput(bridge({"status"}),
                 statusLine(
                     R"({"diagnostics":{},"enabled":true,"installed":true,"status":"disconnected","statusCode":1})"),
                 0);
}

TEST_F(StatusReportTest, HugeStatusFiles)
{
    installProfile();
    // 64 MiB is half of the size limit checked by LimitIsExactly128MiB, so here the content
    // decides and not the size.
    const size_t size = 64u << 20;
    std::string content = "[";
    content.reserve(size + 2);
    while (content.size() < size) content += "1,";
    // The loop ends on a comma; turning it into the bracket gives a valid array, refused only
    // because it is not an object.
    content.back() = ']';
    writeStatusFile(content);
    expectOutput(bridge({"status"}), statusLine(installedIdle), 0);

    // The string is never closed, so the fault shows only at the very end of the 64 MiB.
    content = "{\"blob\":\"" + std::string(size, 'x');
    writeStatusFile(content);
    expectOutput(bridge({"status"}), statusLine(installedIdle), 0);

    // Valid, so passed on whole.
    content += "\"}";
    writeStatusFile(content);
    RunResult result = bridge({"status"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    json::Value line = parseOneLine(result.out);
    // get_ref borrows the string inside the parsed line, which avoids one more copy of 64 MiB.
    EXPECT_EQ(line["result"]["diagnostics"]["blob"].get_ref<const std::string&>().size(), size);
}

TEST_F(StatusReportTest, StatusFileThatCannotBeRead)
{
    installProfile();
    // A directory in its place.
    fs::create_directories(statusFilePath());
    expectOutput(bridge({"status"}), statusLine(installedIdle), 0);
    // The path has to be free before the link can be made; remove is enough because the directory
    // is empty.
    fs::remove(statusFilePath());
    // A dangling link.
    fs::create_symlink(temporary + "/nowhere", statusFilePath());
    expectOutput(bridge({"status"}), statusLine(installedIdle), 0);
}

// The container is the provider's to write: a link there, to a file or on the way to one, leads
// the bridge nowhere, however readable its target.
TEST_F(StatusReportTest, LinkInTheContainerIsNotFollowed)
{
    installProfile();
    writeStatusFile(R"({"state":"connected"})");
    const fs::path file = statusFilePath();
    const std::string elsewhere = temporary + "/elsewhere";
    fs::create_directories(elsewhere);
    // The copy keeps both content and file name, so a bridge that followed either link below would
    // find a good status file and report diagnostics.
    fs::copy_file(file, elsewhere + "/" + file.filename().string());
    fs::remove(file);
    fs::create_symlink(elsewhere + "/" + file.filename().string(), file);
    expectOutput(bridge({"status"}), statusLine(installedIdle), 0);

    // Now the directory that holds the file is the link, and the file at its end is a regular one.
    // Checking only the last part of the path would miss this.
    fs::remove_all(file.parent_path());
    fs::create_directory_symlink(elsewhere, file.parent_path());
    expectOutput(bridge({"status"}), statusLine(installedIdle), 0);

    // remove deletes the link and not the directory behind it. The last check reads a real file at
    // the same path, which shows that the links caused the two refusals above.
    fs::remove(file.parent_path());
    writeStatusFile(R"({"state":"connected"})");
    EXPECT_EQ(parseOneLine(bridge({"status"}).out)["result"]["diagnostics"], json::Value({{"state", "connected"}}));
}

TEST_F(StatusReportTest, StatusFileWithoutPermission)
{
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root from reading";
    installProfile();
    writeStatusFile(R"({"state":"connected"})");
    ::chmod(statusFilePath().c_str(), 0);
    expectOutput(bridge({"status"}), statusLine(installedIdle), 0);
    ::chmod(statusFilePath().c_str(), 0600);
    // A directory on the way that cannot be searched.
    std::string directory = fs::path(statusFilePath()).parent_path().string();
    ::chmod(directory.c_str(), 0);
    // The file itself is readable again here, so only the directory's mode can keep the bridge
    // from it.
    expectOutput(bridge({"status"}), statusLine(installedIdle), 0);
    ::chmod(directory.c_str(), 0700);
}

TEST_F(StatusReportTest, StatusFileThatIsAPipeDoesNotHang)
{
    installProfile();
    fs::create_directories(fs::path(statusFilePath()).parent_path());
    ASSERT_EQ(::mkfifo(statusFilePath().c_str(), 0600), 0);
    // Opening a FIFO for reading normally blocks until a writer comes, and here none does. The
    // limit of 10 seconds turns such a hang into a failed check.
    RunResult result = bridge({"status"}, "", 10s);
    EXPECT_FALSE(result.timedOut) << "status blocked opening a FIFO in place of the status file";
    expectOutput(result, statusLine(installedIdle), 0);
}

TEST_F(StatusReportTest, MissingContainer)
{
    installProfile();
    writeStatusFile(R"({"state":"connected"})");
    simJson({"container", "remove"});
    expectOutput(bridge({"status"}), statusLine(installedIdle), 0);
    // A plain file where the container should be is no container either.
    fs::create_directories(fs::path(containerPath()).parent_path());
    // The stream is a temporary, so the file is written and closed before the bridge runs.
    std::ofstream(containerPath()) << "{}";
    expectOutput(bridge({"status"}), statusLine(installedIdle), 0);
}

TEST_F(StatusReportTest, FileIsReadAfreshEachRun)
{
    installProfile();
    writeStatusFile(R"({"state":"connecting"})");
    EXPECT_EQ(parseOneLine(bridge({}).out)["result"]["diagnostics"], json::Value({{"state", "connecting"}}));
    writeStatusFile(R"({"state":"connected"})");
    EXPECT_EQ(parseOneLine(bridge({}).out)["result"]["diagnostics"], json::Value({{"state", "connected"}}));
}

// Every truncation of a status file that the provider really wrote: one line, and the report
// without diagnostics, until the file is whole.
TEST_F(StatusReportTest, EveryPrefixOfARealStatusFile)
{
    // Start and stop make the simulated provider write the file itself. Revision 4 is checked
    // further down to confirm that the file stems from this profile.
    installProfile(R"({"configRevision":4})");
    RunResult started = bridge({"start"}, R"({"runtimeConfig":{"server":"a"}})");
    ASSERT_EQ(started.exitCode, 0) << started.out;
    RunResult stopped = bridge({"stop"});
    ASSERT_EQ(stopped.exitCode, 0) << stopped.out;
    std::ifstream file(statusFilePath(), std::ios::binary);
    const std::string whole((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_GT(whole.size(), 40u);
    const json::Value written = json::read(whole);
    ASSERT_EQ(written["configRevision"], 4);

    // Length up to the last character that is not white space. If a file of 50 bytes ends in a
    // newline, end is 49, and the prefixes of 49 and 50 bytes are both whole objects that must
    // give diagnostics.
    size_t end = whole.find_last_not_of(" \n\r\t") + 1;
    for (size_t length = 0; length <= whole.size(); ++length) {
        SCOPED_TRACE(length);
        writeStatusFile(whole.substr(0, length));
        RunResult result = bridge({"status"});
        if (length < end) {
            // The stop left the tunnel disconnected, hence the idle answer.
            expectOutput(result, statusLine(installedIdle), 0);
        } else {
            EXPECT_EQ(result.exitCode, 0);
            EXPECT_EQ(parseOneLine(result.out)["result"]["diagnostics"], written);
        }
    }
}

}  // namespace blackbox

namespace blackbox {

// Pins down the largest status file that is read, 128 MiB; a larger one is treated as absent.
class StatusFileBoundTest : public SimulatedSystem {
protected:
    // status with the address space capped far below what reading the whole file would take.
    // AddressSanitizer reserves its shadow memory up front, so its build runs without the cap.
    RunResult statusInSmallAddressSpace()
    {
#if defined(__SANITIZE_ADDRESS__)
        const char* script = R"(exec "$1" status)";
#else
        // ulimit -v counts in KiB, so the cap is 1 GiB. The && keeps the bridge from running
        // uncapped if the limit cannot be set, and exec makes the exit code the bridge's own.
        const char* script = R"(ulimit -v 1048576 && exec "$1" status)";
#endif
        // bash takes the word after the script as $0, so a filler is needed for bridgePath to
        // become $1.
        return runProgram("/bin/bash", {"-c", script, "bash", bridgePath}, "", environment(), 60s);
    }
};

TEST_F(StatusFileBoundTest, FilesBeyondTheLimitAreAbsentAndUnread)
{
    installProfile();
    writeStatusFile("{}");
    // Sparse: 6 GiB by its size, nothing on the disk.
    fs::resize_file(statusFilePath(), std::uintmax_t{6} << 30);
    // Loading 6 GiB cannot succeed under the cap, so a normal answer shows that the file was not
    // read whole.
    expectOutput(statusInSmallAddressSpace(), statusLine(installedIdle), 0);
    // A regular file by its type that never ends and reports no size.
    fs::remove(statusFilePath());
    fs::create_symlink("/proc/self/pagemap", statusFilePath());
    expectOutput(statusInSmallAddressSpace(), statusLine(installedIdle), 0);
}

TEST_F(StatusFileBoundTest, LimitIsExactly128MiB)
{
    installProfile();
    const std::size_t limit = std::size_t{128} << 20;
    const std::string head = R"({"blob":")";
    // The 2 stands for the closing quote and brace. With a head of 9 bytes, 134217728 - 9 - 2 =
    // 134217717 letters fill the file exactly to the limit.
    std::string content = head + std::string(limit - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(content.size(), limit);
    writeStatusFile(content);
    RunResult result = bridge({"status"});
    EXPECT_EQ(result.exitCode, 0);
    // rfind from position 0 can match only at the start, which makes this a prefix check without
    // building a second text of 128 MiB.
    EXPECT_EQ(result.out.rfind(R"({"command":"status","ok":true,"result":{"diagnostics":{"blob":"xxx)", 0), 0u);
    // Still valid JSON, one byte more.
    content += ' ';
    // White space after the object is accepted in smaller files, so only the size can make the
    // diagnostics vanish.
    writeStatusFile(content);
    result = bridge({"status"});
    // Fatal, so that a wrong answer of 128 MiB ends the test before it reaches the full
    // comparison.
    ASSERT_LT(result.out.size(), 4096u) << "a file beyond the limit was passed on";
    expectOutput(result, statusLine(installedIdle), 0);
}

}  // namespace blackbox
