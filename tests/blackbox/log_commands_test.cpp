/*
 * Tests the bridge's read-log and clear-log commands from the profile lookup, through the check of
 * the type, to the message sent to the provider and the line made from its reply. Some tests fix
 * the provider's answer with replyWith, which needs no running tunnel; others start the real
 * provider with startTunnel, and a few connect to its socket without the bridge. The messages
 * recorded by the simulation show what was sent, so a test can also prove that a refused request
 * sent nothing. Tests that need to get past the lookup install the profile first.
 */
#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include "harness.h"

namespace blackbox {

namespace {

// Both commands take the same path and differ in the action they send and in the result they
// print, so many tests loop over the two.
const std::vector<std::string> logCommands = {"read-log", "clear-log"};

// The message is inserted as it stands, so it must already be escaped for JSON. These are the
// bridge's own errors, without domain and code. The default stage is the one a lookup ends with
// when it has nothing to clean up.
std::string bridgeErrorLine(const std::string& message, const std::string& stage = "load-all-preferences")
{
    return R"({"error":")" + message + R"(","ok":false,"stage":")" + stage + R"("})";
}

// The result is JSON text and is inserted without quotes. The stage differs from the default only
// when the lookup had to clean up on-demand settings.
std::string successLine(const std::string& command, const std::string& result,
                        const std::string& stage = "load-all-preferences")
{
    return R"({"command":")" + command + R"(","ok":true,"result":)" + result + R"(,"stage":")" + stage + R"("})";
}

// The result that a command reports when the provider answered with this (plain ASCII) text.
std::string resultFor(const std::string& command, const std::string& text)
{
    // The text "abc" gives {"log":"abc"} for read-log and {} for clear-log. Nothing is escaped
    // here, so texts with quotes, slashes or control characters need their expected line written
    // out.
    return command == "read-log" ? R"({"log":")" + text + R"("})" : "{}";
}

const std::string notInstalled = "Velmoray Network VPN profile is not installed";
const std::string invalidType = "Invalid Packet Tunnel log type";
const std::string noLog = "Packet Tunnel did not return its log";
const std::string unavailable = "Packet Tunnel session is unavailable";
const std::string notRunning =
    R"({"error":"The VPN session is not running.","errorCode":3,"errorDomain":"NEVPNErrorDomain","ok":false,"stage":"load-all-preferences"})";

// The message is compact JSON whose two members may come in either order.
void expectMessage(const json::Value& message, const std::string& action, const std::string& type)
{
    ASSERT_TRUE(message.is_string()) << message.dump();
    std::string text = message.get<std::string>();
    // Comparing whole texts, and not parsed members, also refuses added spaces and extra members.
    std::string actionFirst = R"({"action":")" + action + R"(","type":")" + type + R"("})";
    std::string typeFirst = R"({"type":")" + type + R"(","action":")" + action + R"("})";
    EXPECT_TRUE(text == actionFirst || text == typeFirst) << text;
}

// Connects to the provider's socket in the root as the test's own user; -1 when that fails.
int connectToProvider(const std::string& root)
{
    // Close-on-exec keeps the connection out of the programs the test starts. A bridge that
    // inherited it would hold it open after the test had closed its own copy.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts zeroed and at most one byte less than the field is copied, so the path
    // stays terminated.
    std::strncpy(address.sun_path, (root + "/provider.sock").c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // The caller now owns the descriptor and has to close it; on failure it has already been
    // closed.
    return fd;
}

// Sends one framed message straight to the provider: 1 when it answered with data, 0 when it
// answered without, -1 when the exchange broke off.
int exchangeDirectly(const std::string& root, const std::string& message)
{
    int fd = connectToProvider(root);
    if (fd < 0) return -1;
    std::string frame(8, '\0');
    // The frame starts with the message's length in eight bytes, lowest byte first: a length of
    // 300 gives 2c 01 and six zero bytes. The cast keeps the low byte of each shifted value.
    for (int i = 0; i < 8; ++i) frame[static_cast<size_t>(i)] = static_cast<char>(message.size() >> (8 * i));
    frame += message;
    int outcome = -1;
    unsigned char flag = 0;
    // MSG_NOSIGNAL makes a send to a closed connection fail instead of killing the test with
    // SIGPIPE. Only the first byte of the reply is read, since it alone says whether data follows;
    // a short send or a missing byte leaves the outcome at -1.
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size()) &&
        ::recv(fd, &flag, 1, 0) == 1)
        outcome = flag == 1 ? 1 : 0;
    ::close(fd);
    return outcome;
}

}  // namespace

class LogCommandsTest : public SimulatedSystem {
protected:
    // Makes the system answer every provider message with exactly these bytes.
    void replyWith(const std::string& bytes)
    {
        std::string path = temporary + "/reply-" + std::to_string(replies++);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before netext-sim is given its path.
        std::ofstream(path, std::ios::binary) << bytes;
        ASSERT_EQ(sim({"provider", "reply", path}).exitCode, 0);
    }

    // The messages add up over the whole test, oldest first, so tests compare counts or look at
    // the last one.
    json::Value messages() { return simJson({"provider"})["messages"]; }

    // Numbers the reply files, so each call in a test writes a file of its own: reply-0, reply-1
    // and so on.
    int replies = 0;
};

TEST_F(LogCommandsTest, RejectsEveryTypeThatIsNotExactlyALogType)
{
    installProfile();
    // With an answer ready, a message sent by mistake would succeed and show up as a wrong output
    // line, not as some other error.
    replyWith("must not be asked");
    const std::vector<std::string> inputs = {
        "",
        "{}",
        R"({"type":1})",
        R"({"type":true})",
        R"({"type":null})",
        R"({"type":["tun"]})",
        R"({"type":{"tun":"tun"}})",
        R"({"type":""})",
        R"({"type":"Tun"})",
        R"({"type":"Access"})",
        R"({"type":"ERROR"})",
        R"({"type":" tun"})",
        R"({"type":"tun "})",
        R"({"type":"tun\u0000"})",
        R"({"type":"tunnel"})",
        R"({"Type":"tun"})",
        R"({"log":"tun","action":"read-log"})",
    };
    // The type is compared exactly: case, surrounding spaces and a trailing NUL all make it
    // invalid, as do a missing member and a value that is not a string.
    for (const auto& command : logCommands)
        for (const auto& input : inputs) {
            SCOPED_TRACE(command + " " + input);
            expectOutput(bridge({command}, input), bridgeErrorLine(invalidType), 1);
        }
    // None of the 34 runs, 17 inputs for each of the two commands, may have reached the provider.
    EXPECT_EQ(messages(), json::Value::array());
}

TEST_F(LogCommandsTest, MissingProfileIsReportedBeforeTheType)
{
    replyWith("must not be asked");
    // Valid, unknown and wrongly typed inputs all get the same answer, which shows that the type
    // is not looked at until a profile has been found.
    for (const auto& command : logCommands)
        for (const std::string input : {"", R"({"type":"tun"})", R"({"type":"bogus"})", R"({"type":7})"}) {
            SCOPED_TRACE(command + " " + input);
            expectOutput(bridge({command}, input), bridgeErrorLine(notInstalled), 1);
        }

    // Configurations of other providers are no profile of this app.
    ASSERT_EQ(
        sim({"profiles", "set"},
            R"([{"localizedDescription":"Other","enabled":true,"onDemandEnabled":false,)"
            R"("protocol":{"class":"NETunnelProviderProtocol","providerBundleIdentifier":"org.other.PacketTunnel"}},)"
            R"({"localizedDescription":"IKE","enabled":true,"onDemandEnabled":false,)"
            R"("protocol":{"class":"NEVPNProtocolIKEv2","providerBundleIdentifier":"com.velmoray.network.PacketTunnel"}}])")
            .exitCode,
        0);
    // One configuration has the right class with another provider, the other has this app's
    // provider identifier with another class. Both have to match, so neither counts.
    for (const auto& command : logCommands)
        expectOutput(bridge({command}, R"({"type":"tun"})"), bridgeErrorLine(notInstalled), 1);
    EXPECT_EQ(messages(), json::Value::array());
}

TEST_F(LogCommandsTest, LooksUpTheProfileBeforeReadingThePayload)
{
    installProfile();
    ASSERT_EQ(sim({"fault", "load-all-preferences", "NEVPNErrorDomain", "5", "The configuration store is damaged."})
                  .exitCode,
              0);
    // The empty input would be an invalid type by itself, so getting the load error shows which
    // check comes first.
    for (const auto& command : logCommands)
        expectOutput(bridge({command}),
                     R"({"error":"The configuration store is damaged.","errorCode":5,"errorDomain":"NEVPNErrorDomain",)"
                     R"("ok":false,"stage":"load-all-preferences"})",
                     1);
    // A fault stays set until it is cleared: the one above failed both runs.
    ASSERT_EQ(sim({"fault", "clear"}).exitCode, 0);

    // Even a payload without a type has the lookup clean up legacy on-demand settings first.
    enableLegacyOnDemand();
    // The cleanup saved and reloaded the preferences before the type was refused, so the error
    // carries the later stage.
    expectOutput(bridge({"read-log"}), bridgeErrorLine(invalidType, "reload-preferences"), 1);
    json::Value profile = simJson({"profiles"})[0];
    EXPECT_EQ(profile["onDemandEnabled"], false);
    EXPECT_EQ(profile["onDemandRules"], json::Value::array());
    // The cleanup was stored by the run before, so this one has nothing to save and its stage is
    // the plain lookup's again.
    expectOutput(bridge({"clear-log"}), bridgeErrorLine(invalidType), 1);
}

TEST_F(LogCommandsTest, SendsOneCompactMessageWithTheCommandsActionAndType)
{
    installProfile();
    replyWith("abc");
    for (const auto& command : logCommands)
        for (const std::string type : {"tun", "access", "error"}) {
            SCOPED_TRACE(command + " " + type);
            // Each run must add exactly one message to those already recorded.
            size_t before = messages().size();
            expectOutput(bridge({command}, R"({"type":")" + type + R"("})"),
                         successLine(command, resultFor(command, "abc")), 0);
            json::Value received = messages();
            ASSERT_EQ(received.size(), before + 1);
            expectMessage(received.back(), command, type);
        }
    // The first message is read-log for tun. Its names and values take 8 + 10 + 6 + 5 bytes with
    // their quotes, and the braces, colons and comma take 5 more: 34, which leaves no room for
    // spaces.
    EXPECT_EQ(messages()[0].get<std::string>().size(), 34u);
}

TEST_F(LogCommandsTest, PayloadActionHasNoEffect)
{
    installProfile();
    replyWith("abc");
    // The payload names the opposite action in both runs. The message must follow the command on
    // the command line, or a read could clear a log.
    expectOutput(bridge({"read-log"}, R"({"action":"clear-log","type":"tun"})"),
                 successLine("read-log", R"({"log":"abc"})"), 0);
    expectOutput(bridge({"clear-log"}, R"({"type":"error","action":"read-log","extra":[1,{"a":null}]})"),
                 successLine("clear-log", "{}"), 0);
    json::Value received = messages();
    ASSERT_EQ(received.size(), 2u);
    expectMessage(received[0], "read-log", "tun");
    expectMessage(received[1], "clear-log", "error");
}

TEST_F(LogCommandsTest, ReplyWithoutDataIsNoLog)
{
    installProfile();
    // A reply without data is something other than a reply of zero bytes, which the next test
    // expects to be a valid empty log.
    ASSERT_EQ(sim({"provider", "reply", "none"}).exitCode, 0);
    for (const auto& command : logCommands)
        expectOutput(bridge({command}, R"({"type":"access"})"), bridgeErrorLine(noLog), 1);
    // One message per run: nothing is retried.
    EXPECT_EQ(messages().size(), 2u);
}

TEST_F(LogCommandsTest, ZeroByteReplyIsAnEmptyLog)
{
    installProfile();
    // Zero bytes are data, and valid UTF-8, so read-log reports an empty text here and not an
    // error.
    replyWith("");
    for (const auto& command : logCommands)
        expectOutput(bridge({command}, R"({"type":"tun"})"), successLine(command, resultFor(command, "")), 0);
}

TEST_F(LogCommandsTest, InvalidUtf8ReplyIsNoLog)
{
    installProfile();
    // The last entry is built with its length given, because a string made from the bare literal
    // would end at the NUL and leave "ok", which is valid.
    const std::vector<std::string> replies = {
        "\xff",            // never valid
        "log line\n\xc3",  // truncated sequence at the end
        "\xc3(",           // lead byte without continuation
        "\x80 stray continuation",
        "\xc0\xaf",              // overlong '/'
        "\xe0\x80\xaf",          // overlong, three bytes
        "\xed\xa0\x80",          // UTF-16 surrogate
        "\xf4\x90\x80\x80",      // beyond U+10FFFF
        "\xf8\x88\x80\x80\x80",  // five-byte form
        std::string("ok\0\xfe", 4),
    };
    for (const auto& reply : replies) {
        replyWith(reply);
        for (const auto& command : logCommands) {
            SCOPED_TRACE(command + " reply of " + std::to_string(reply.size()) + " bytes");
            // clear-log fails as well, although it never prints the text, so the reply is checked
            // before the two commands part ways.
            expectOutput(bridge({command}, R"({"type":"error"})"), bridgeErrorLine(noLog), 1);
        }
    }
}

TEST_F(LogCommandsTest, ClearLogDropsTheReplyText)
{
    installProfile();
    replyWith("2026-01-01T00:00:00Z the tunnel is up\nsomething \"quoted\"\n");
    expectOutput(bridge({"clear-log"}, R"({"type":"tun"})"), successLine("clear-log", "{}"), 0);
}

TEST_F(LogCommandsTest, LogComesOutOnOneLineExactlyEscaped)
{
    installProfile();
    // The NUL is added as a character of its own, since a literal appended to a string ends at its
    // first NUL.
    std::string log = std::string("first line\nsecond\r\nthird \"quoted\" a/b\\c\ttab\b\f") + '\0' +
                      "\x01\x1f\x7f caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x99\x82 end\n";
    replyWith(log);
    // Quotes, backslashes, slashes and control characters below 0x20 are escaped, with the short
    // form where JSON has one. DEL, the accented letter, U+2028 and the emoji must come out as
    // their raw bytes. The second part is an ordinary literal because it needs those bytes, so its
    // JSON escapes have doubled backslashes.
    expectOutput(bridge({"read-log"}, R"({"type":"tun"})"),
                 successLine("read-log",
                             R"({"log":"first line\nsecond\r\nthird \"quoted\" a\/b\\c\ttab\b\f\u0000\u0001\u001f)"
                             "\x7f caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x99\x82 end\\n\"}"),
                 0);
}

TEST_F(LogCommandsTest, HugeLogComesOutWholeOnOneLine)
{
    installProfile();
    const std::string pattern = "2026-01-01T00:00:00Z caf\xc3\xa9 \"q\" a/b\\c\t\xf0\x9f\x99\x82\n";
    // 64 MiB, or 67,108,864 bytes.
    const size_t size = size_t{64} << 20;
    std::string log;
    log.reserve(size);
    while (log.size() + pattern.size() <= size) log += pattern;
    // Fills the log up to the exact size with single-byte letters. Cutting one more pattern to fit
    // could split a multi-byte character and make the whole reply invalid UTF-8.
    log.append(size - log.size(), 'x');
    replyWith(log);

    RunResult result = bridge({"read-log"}, R"({"type":"tun"})");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "");
    json::Value output = parseOneLine(result.out);
    ASSERT_TRUE(output.is_object());
    EXPECT_EQ(output["stage"], "load-all-preferences");
    // A reference, so that the huge text is not copied again for the comparison.
    const json::Value& decoded = output["result"]["log"];
    ASSERT_TRUE(decoded.is_string());
    // Not EXPECT_EQ: a failure must not print 64 MiB.
    EXPECT_TRUE(decoded.get_ref<const std::string&>() == log) << "decoded log differs from the reply";
}

TEST_F(LogCommandsTest, SilentProviderIsNoLogWithinTheBound)
{
    installProfile();
    // A fixed reply would be given without any provider; to fall silent, there has to be a real
    // process.
    pid_t pid = startTunnel();
    ASSERT_GT(pid, 0);
    simJson({"provider", "hang"});

    RunResult result = bridge({"read-log"}, R"({"type":"tun"})");
    expectOutput(result, bridgeErrorLine(noLog), 1);
    // The lower bound shows that the bridge really waited for an answer, the upper one that it
    // gave up by itself, well before the 60 s at which the test would kill it.
    EXPECT_GE(result.elapsed, 9s);
    EXPECT_LT(result.elapsed, 15s);

    // Once it runs again the provider answers the next request as before.
    EXPECT_EQ(simJson({"provider", "resume"})["pid"], pid);
    RunResult again = bridge({"read-log"}, R"({"type":"tun"})", 15s);
    EXPECT_EQ(again.exitCode, 0) << again.out;
    EXPECT_NE(parseOneLine(again.out)["result"]["log"].get<std::string>(), "");
}

TEST_F(LogCommandsTest, SendFaultIsReportedWithDomainAndCode)
{
    installProfile();
    replyWith("abc");
    ASSERT_EQ(sim({"fault", "send-provider-message", "NEVPNErrorDomain", "3", "The VPN session is not running."})
                  .exitCode,
              0);
    // The fault wins over the reply set above: the message is never answered with "abc".
    expectOutput(bridge({"read-log"}, R"({"type":"tun"})"), notRunning, 1);
    // Setting a fault on the same call again takes the place of the first, as the new text, domain
    // and code in the next output show.
    ASSERT_EQ(sim({"fault", "send-provider-message", "NSPOSIXErrorDomain", "-42", "Odd \"text\" a/b"}).exitCode, 0);
    expectOutput(bridge({"clear-log"}, R"({"type":"access"})"),
                 R"({"error":"Odd \"text\" a\/b","errorCode":-42,"errorDomain":"NSPOSIXErrorDomain",)"
                 R"("ok":false,"stage":"load-all-preferences"})",
                 1);
}

TEST_F(LogCommandsTest, RefusalWithoutErrorIsSessionUnavailable)
{
    installProfile();
    replyWith("abc");
    // A refusal carries no system error to pass on, so the bridge reports its own message without
    // domain and code.
    ASSERT_EQ(sim({"fault", "send-provider-message", "refuse"}).exitCode, 0);
    for (const auto& command : logCommands)
        expectOutput(bridge({command}, R"({"type":"tun"})"), bridgeErrorLine(unavailable), 1);
    // Any fault without a domain is that refusal.
    ASSERT_EQ(sim({"fault", "send-provider-message", "", "0", "x"}).exitCode, 0);
    expectOutput(bridge({"read-log"}, R"({"type":"tun"})"), bridgeErrorLine(unavailable), 1);
}

TEST_F(LogCommandsTest, NoRunningProviderIsASystemError)
{
    // No reply is set in this test, because with one the messages would be answered even without a
    // running provider.
    installProfile();
    for (const auto& command : logCommands) expectOutput(bridge({command}, R"({"type":"tun"})"), notRunning, 1);

    // Nor after a stop, nor after the provider died without cleaning up behind it.
    startTunnel();
    ASSERT_EQ(bridge({"stop"}).exitCode, 0);
    expectOutput(bridge({"read-log"}, R"({"type":"tun"})"), notRunning, 1);

    ASSERT_GT(startTunnel(), 0);
    simJson({"provider", "crash"});
    // The shorter timeout makes a bridge that waits on the dead provider fail the test: a killed
    // run has exit code -1, not 1.
    RunResult result = bridge({"clear-log"}, R"({"type":"tun"})", 15s);
    expectOutput(result, notRunning, 1);
}

TEST_F(LogCommandsTest, ReportsTheLastStageOfTheLookup)
{
    installProfile();
    replyWith("abc");
    enableLegacyOnDemand();
    // The cleanup in the lookup moves the stage on to reload-preferences, and the stage stays
    // there while the message is sent and answered.
    expectOutput(bridge({"read-log"}, R"({"type":"tun"})"),
                 successLine("read-log", R"({"log":"abc"})", "reload-preferences"), 0);
    // The cleanup was stored, so the next run has nothing to clear.
    expectOutput(bridge({"clear-log"}, R"({"type":"tun"})"), successLine("clear-log", "{}"), 0);

    enableLegacyOnDemand();
    ASSERT_EQ(sim({"fault", "save-preferences", "NEVPNErrorDomain", "4", "The configuration is stale."}).exitCode, 0);
    expectOutput(bridge({"clear-log"}, R"({"type":"tun"})"),
                 R"({"error":"The configuration is stale.","errorCode":4,"errorDomain":"NEVPNErrorDomain",)"
                 R"("ok":false,"stage":"save-preferences"})",
                 1);
    // The failed save left the on-demand settings in the store, so the next lookup tries the
    // cleanup again. The save fault has to go first, or that lookup would never get as far as the
    // reload.
    ASSERT_EQ(sim({"fault", "clear"}).exitCode, 0);
    ASSERT_EQ(sim({"fault", "reload-preferences", "NEVPNErrorDomain", "5", "Cannot reload."}).exitCode, 0);
    expectOutput(bridge({"read-log"}, R"({"type":"tun"})"),
                 R"({"error":"Cannot reload.","errorCode":5,"errorDomain":"NEVPNErrorDomain",)"
                 R"("ok":false,"stage":"reload-preferences"})",
                 1);
    // Two successes above; the failed lookups sent nothing.
    EXPECT_EQ(messages().size(), 2u);
}

TEST_F(LogCommandsTest, LiveProviderKeepsClearsAndServesItsLogs)
{
    installProfile();
    // Part of the runtime configuration handed to the provider at the start, used to check that
    // its logs do not repeat that configuration.
    const std::string marker = "runtime-secret-5f1c9a";
    startTunnel(R"({"server":"vpn.example","privateKey":")" + marker + R"("})");

    RunResult read = bridge({"read-log"}, R"({"type":"tun"})");
    EXPECT_EQ(read.exitCode, 0);
    EXPECT_EQ(read.err, "");
    std::string log = parseOneLine(read.out)["result"]["log"].get<std::string>();
    EXPECT_NE(log.find("starting the tunnel"), std::string::npos) << log;
    EXPECT_NE(log.find("the tunnel is up"), std::string::npos) << log;
    EXPECT_EQ(log.back(), '\n');
    // All three logs are searched, since the value must not turn up in any of them.
    for (const std::string type : {"tun", "access", "error"}) {
        RunResult other = bridge({"read-log"}, R"({"type":")" + type + R"("})");
        EXPECT_EQ(other.exitCode, 0);
        EXPECT_EQ(other.out.find(marker), std::string::npos) << other.out;
    }

    expectOutput(bridge({"clear-log"}, R"({"type":"tun"})"), successLine("clear-log", "{}"), 0);
    // The log is still empty after the clear, so neither the clear nor this read leaves a line of
    // its own in it.
    expectOutput(bridge({"read-log"}, R"({"type":"tun"})"), successLine("read-log", R"({"log":""})"), 0);
}

class LogCommandsClear : public LogCommandsTest, public ::testing::WithParamInterface<const char*> {};

// A clear empties its own log and leaves no line in any other.
TEST_P(LogCommandsClear, LeavesItsLogEmptyAndTheOthersAsTheyWere)
{
    installProfile();
    startTunnel();
    // Reads through the bridge and records a failure without stopping, as a lambda that returns a
    // value cannot use the ASSERT macros.
    auto readLog = [&](const std::string& type) {
        RunResult read = bridge({"read-log"}, R"({"type":")" + type + R"("})");
        EXPECT_EQ(read.exitCode, 0) << read.out;
        return parseOneLine(read.out)["result"]["log"].get<std::string>();
    };
    std::map<std::string, std::string> before;
    for (const char* type : {"tun", "access", "error"}) before[type] = readLog(type);
    // Were the tun log empty from the start, finding it empty after its clear would prove nothing.
    // The other two may be empty here.
    ASSERT_NE(before["tun"], "");

    const std::string cleared = GetParam();
    expectOutput(bridge({"clear-log"}, R"({"type":")" + cleared + R"("})"), successLine("clear-log", "{}"), 0);
    // For "access" this expects an empty access log and the tun and error logs exactly as saved.
    // That also requires that reading a log adds nothing to one.
    for (const auto& [type, text] : before) EXPECT_EQ(readLog(type), type == cleared ? "" : text) << type;
}

// The instantiation has no prefix, so the tests are named after the fixture alone and end in /0,
// /1 and /2.
INSTANTIATE_TEST_SUITE_P(, LogCommandsClear, ::testing::Values("tun", "access", "error"));

TEST_F(LogCommandsTest, ConcurrentReadsAreAllServed)
{
    installProfile();
    startTunnel();
    std::vector<std::future<RunResult>> runs;
    // All six are started before the first result is asked for. The async policy gives each its
    // own thread; deferred runs would take place one after another inside get().
    for (int i = 0; i < 6; ++i)
        runs.push_back(
            std::async(std::launch::async, [this] { return bridge({"read-log"}, R"({"type":"tun"})", 15s); }));
    std::string first;
    for (auto& run : runs) {
        RunResult result = run.get();
        // Leaving early here is possible because the future of an async call waits for its thread
        // when destroyed, so no thread outlives the fixture it uses.
        ASSERT_EQ(result.exitCode, 0) << result.out;
        std::string log = parseOneLine(result.out)["result"]["log"].get<std::string>();
        // The first log read is the measure for the rest. If it were empty, the check after the
        // loop would fail.
        if (first.empty()) first = log;
        EXPECT_EQ(log, first);
    }
    EXPECT_NE(first, "");
}

TEST_F(LogCommandsTest, StalledPeerDoesNotHoldTheProvider)
{
    installProfile();
    startTunnel();
    // Connected, and never sending a byte.
    int stalled = connectToProvider(root);
    ASSERT_GE(stalled, 0);
    // The provider is still waiting for the other connection's length bytes, so this passes only
    // if one unfinished request does not block the next.
    RunResult result = bridge({"read-log"}, R"({"type":"tun"})", 15s);
    ::close(stalled);
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(result.err, "");
}

TEST_F(LogCommandsTest, MalformedMessagesGetNoDataAndLeaveTheProviderRunning)
{
    installProfile();
    startTunnel();
    const std::vector<std::string> malformed = {
        "",
        "not json",
        "[]",
        "\xff\xfe",
        R"({"type":"tun"})",
        R"({"action":"read-log"})",
        R"({"action":"delete-log","type":"tun"})",
        R"({"action":"read-log","type":"Tun"})",
        R"({"action":"clear-log","type":"../tun"})",
        // Members of the wrong type.
        R"({"action":1,"type":"tun"})",
        R"({"action":"read-log","type":5})",
        R"({"action":"clear-log","type":null})",
        R"({"action":["read-log"],"type":{"tun":1}})",
    };
    for (const auto& message : malformed) {
        SCOPED_TRACE(message);
        // The answer must be 0 and not -1: the provider replies that it has no data instead of
        // dropping the connection, even for a message of length zero.
        EXPECT_EQ(exchangeDirectly(root, message), 0);
        // Checked after each message and not once at the end, so that the trace names the one that
        // brought the provider down.
        ASSERT_TRUE(simJson({"provider"})["running"].get<bool>()) << "the provider died";
    }
    // The well-formed message still gets its log, in either member order.
    EXPECT_EQ(exchangeDirectly(root, R"({"type":"tun","action":"read-log"})"), 1);
    RunResult read = bridge({"read-log"}, R"({"type":"tun"})", 15s);
    EXPECT_EQ(read.exitCode, 0) << read.out;
}

TEST_F(LogCommandsTest, UnreadableLogIsNoLog)
{
    installProfile();
    startTunnel();
    // The provider keeps its logs in the root; a directory where a log belongs cannot be read.
    ASSERT_TRUE(std::filesystem::create_directories(root + "/provider-logs/error.log/x"));
    // The entry inside the directory matters for clear-log: a directory that is not empty cannot
    // simply be removed, so the log can be neither read nor cleared.
    for (const auto& command : logCommands)
        expectOutput(bridge({command}, R"({"type":"error"})", 15s), bridgeErrorLine(noLog), 1);
    // The other logs are not affected.
    RunResult read = bridge({"read-log"}, R"({"type":"tun"})", 15s);
    EXPECT_EQ(read.exitCode, 0) << read.out;
}

TEST_F(LogCommandsTest, RootIsPrivate)
{
    installProfile();
    startTunnel();
    struct stat info {};
    ASSERT_EQ(::stat(root.c_str(), &info), 0);
    // The mask includes the set-id and sticky bits, so the mode has to be exactly 0700.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((root + "/provider.sock").c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // Only the bits for the group and for others are tested; the owner's may be any.
    EXPECT_EQ(info.st_mode & 0077, 0u);
}

TEST_F(LogCommandsTest, ProviderSocketServesNoOtherUser)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    installProfile();
    startTunnel();
    const std::string socketPath = root + "/provider.sock";
    const std::string message = R"({"action":"read-log","type":"tun"})";

    // In a child that has become nobody: 0 when it could not connect, 1 when it connected but got
    // no reply, 2 when it got a reply.
    auto tryAsNobody = [&] {
        // The child leaves through _exit on every path, so it never returns into the test and
        // never runs the fixture's teardown on the parent's provider and files.
        pid_t child = ::fork();
        if (child == 0) {
            // The order matters: entering the root needs the rights that are given up next, and
            // the groups can no longer be changed once the user has been. Exit status 9 marks a
            // failed preparation and matches none of the values expected below.
            if (::chdir(root.c_str()) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 ||
                ::setuid(65534) != 0)
                ::_exit(9);
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            // The relative name needs only the right to pass through the current directory, so the
            // result depends on the root's own mode and not on the directories above it.
            std::strncpy(address.sun_path, "provider.sock", sizeof address.sun_path - 1);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(0);
            unsigned char frame[8 + 64] = {};
            // One length byte is enough because the message has 34 bytes; the other seven stay
            // zero. A message of more than 64 bytes would not fit the array.
            frame[0] = static_cast<unsigned char>(message.size());
            std::memcpy(frame + 8, message.data(), message.size());
            if (::send(fd, frame, 8 + message.size(), MSG_NOSIGNAL) < 0) ::_exit(1);
            unsigned char flag = 0;
            ::_exit(::recv(fd, &flag, 1, 0) == 1 && flag == 1 ? 2 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // A child killed by a signal gives -1, which also differs from every expected outcome.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };

    EXPECT_EQ(tryAsNobody(), 0) << "the private root must keep other users out";
    // Each barrier holds on its own: with the root opened up the socket's mode still refuses, and
    // with that opened up too the provider still checks who is asking.
    ASSERT_EQ(::chmod(root.c_str(), 0711), 0);
    // Mode 0711 lets other users pass through the root, so now only the socket's own mode stands
    // in the way of the connection.
    EXPECT_EQ(tryAsNobody(), 0) << "the socket must be private to its owner";
    ASSERT_EQ(::chmod(socketPath.c_str(), 0666), 0);
    // The connection succeeds this time, so the refusal has to come from the provider itself.
    EXPECT_EQ(tryAsNobody(), 1) << "the provider must not answer another user";
    ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(socketPath.c_str(), 0600), 0);

    // With the modes put back, the owner is still served, so turning the other user away has not
    // stopped the provider.
    RunResult owner = bridge({"read-log"}, R"({"type":"tun"})", 15s);
    EXPECT_EQ(owner.exitCode, 0) << owner.out;
}

}  // namespace blackbox
