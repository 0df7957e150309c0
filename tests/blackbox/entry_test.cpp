/*
 * Runs the bridge as a child process and compares its one JSON line, exit status and error stream
 * with exact expectations. Together the cases fix which failure wins: unreadable input first, then
 * a payload that is no object, then an unknown command word, then whatever fails inside the
 * command. Where a test needs a profile or a failing system call, the simulator tool sets it up
 * before the bridge runs, and its counters are read back afterwards to show what the bridge
 * touched. That state outlives each process, so a fault has to be set after any setup that would
 * use it up.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

extern char** environ;

namespace blackbox {

namespace {

// Compared as text, so member order and the lack of spaces matter; members are in alphabetical
// order at both levels. The final newline is left out because expectOutput adds it.
const std::string notInstalled =
    R"({"command":"status","ok":true,"result":{"enabled":false,"installed":false,"status":"disconnected","statusCode":1},"stage":"load-all-preferences"})";

// A failure of the JSON reader before the dispatch: the description is the reader's own wording,
// everything around it is fixed.
void expectReadFailure(const RunResult& result)
{
    // The tail starts with the quote that closes the description and ends with the newline, so a
    // match also proves that nothing follows the object.
    const std::string tail =
        R"(","errorCode":3840,"errorDomain":"NSCocoaErrorDomain","ok":false,"stage":"initializing"})"
        "\n";
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "");
    EXPECT_FALSE(result.timedOut);
    // This has to stop the function: with a shorter output the subtraction two lines below would
    // wrap around, and substr would throw instead of reporting a failure.
    ASSERT_GT(result.out.size(), tail.size());
    // A search backwards from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(result.out.rfind(R"({"error":")", 0), 0u) << result.out.substr(0, 200);
    EXPECT_EQ(result.out.substr(result.out.size() - tail.size()), tail) << result.out.substr(0, 400);
    json::Value line = parseOneLine(result.out);
    ASSERT_TRUE(line.is_object());
    // The five are error, errorCode, errorDomain, ok and stage.
    EXPECT_EQ(line.size(), 5u);
    ASSERT_TRUE(line["error"].is_string());
    EXPECT_FALSE(line["error"].get<std::string>().empty());
    // A description quoting the input must not grow with it.
    EXPECT_LT(result.out.size(), 4096u);
}

// The word goes in as it is, so the caller must pass it already escaped for JSON, with "../status"
// written as "..\/status".
std::string unknownCommand(const std::string& escapedWord)
{
    return R"({"error":"Unknown command: )" + escapedWord + R"(","ok":false,"stage":"initializing"})";
}

}  // namespace

using EntryTest = SimulatedSystem;

TEST_F(EntryTest, NoArgumentRunsStatus) { expectOutput(bridge({}), notInstalled, 0); }

TEST_F(EntryTest, ArgumentsAfterTheFirstAreIgnored)
{
    expectOutput(bridge({"status", "stop", "--verbose", ""}), notInstalled, 0);
    expectOutput(bridge({"nonsense", "status"}), unknownCommand("nonsense"), 1);
}

// No bytes at all count as an empty object, while a single space does not: that case is among the
// reading failures below.
TEST_F(EntryTest, EmptyInputAndEmptyObjectAreTheSamePayload)
{
    expectOutput(bridge({"status"}, ""), notInstalled, 0);
    expectOutput(bridge({"status"}, "{}"), notInstalled, 0);
    // Members of the payload that a command does not read change nothing.
    expectOutput(bridge({"status"}, R"({"runtimeConfig":{"a":1},"type":"tun","command":"stop"})"), notInstalled, 0);
}

TEST_F(EntryTest, SuccessfulStatusWithProfileReportsLoadStage)
{
    installProfile();
    expectOutput(
        bridge({}),
        R"({"command":"status","ok":true,"result":{"enabled":true,"installed":true,"status":"disconnected","statusCode":1},"stage":"load-all-preferences"})",
        0);
}

// One row of the table below: the raw bytes given as the argument and the text those bytes must
// become inside the JSON string. The name turns into part of the test's name, so it may hold only
// letters and digits and must be unique.
struct UnknownWordCase {
    const char* name;
    std::string word;
    std::string escaped;
};

// Joins the simulator fixture with the parameter, so each row gets its own set-up and tear-down.
class UnknownCommandTest : public SimulatedSystem, public ::testing::WithParamInterface<UnknownWordCase> {};

TEST_P(UnknownCommandTest, ReportsTheWordOnOneLine)
{
    const auto& param = GetParam();
    expectOutput(bridge({param.word}), unknownCommand(param.escaped), 1);
    // Valid JSON does not change which failure wins.
    expectOutput(bridge({param.word}, R"({"type":"tun"})"), unknownCommand(param.escaped), 1);
}

// The rows cover exact matching, escaping and repair of bad UTF-8. Only the quote, the backslash,
// the slash and characters below 0x20 are escaped; 0x7F and U+2028 pass through unchanged. In the
// repair rows EF BF BD is U+FFFD: E2 82 followed by "z" is one broken start and gives one, but F4
// cannot be followed by 90, so F4 90 80 80 falls into four separate pieces and gives four.
INSTANTIATE_TEST_SUITE_P(
    EntryTest, UnknownCommandTest,
    ::testing::Values(
        UnknownWordCase{"Capitalised", "Status", "Status"}, UnknownWordCase{"LeadingSpace", " status", " status"},
        UnknownWordCase{"TrailingSpace", "status ", "status "}, UnknownWordCase{"Empty", "", ""},
        UnknownWordCase{"OtherCommandCase", "Install-Profile", "Install-Profile"},
        UnknownWordCase{"Prefix", "stat", "stat"}, UnknownWordCase{"Quote", "sta\"tus", "sta\\\"tus"},
        UnknownWordCase{"Slash", "../status", "..\\/status"}, UnknownWordCase{"Backslash", "a\\b", "a\\\\b"},
        UnknownWordCase{"LineBreaks", "status\nstop\r\n", "status\\nstop\\r\\n"},
        UnknownWordCase{"ControlCharacters", "\t\b\f\x01\x1f\x7f", "\\t\\b\\f\\u0001\\u001f\x7f"},
        UnknownWordCase{"NonAscii", "st\xC3\xA4tus \xE2\x80\xA8 \xF0\x9F\x98\x80",
                        "st\xC3\xA4tus \xE2\x80\xA8 \xF0\x9F\x98\x80"},
        // Each maximal ill-formed subsequence becomes one U+FFFD.
        UnknownWordCase{"InvalidBytes", "\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        UnknownWordCase{"TruncatedSequence", "a\xE2\x82z", "a\xEF\xBF\xBDz"},
        UnknownWordCase{"TruncatedAtEnd", "status\xF0\x9F\x98", "status\xEF\xBF\xBD"},
        UnknownWordCase{"EncodedSurrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        UnknownWordCase{"Overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        UnknownWordCase{"AboveUnicode", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        UnknownWordCase{"LoneContinuation", "st\x80tus", "st\xEF\xBF\xBDtus"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EntryTest, TopLevelArrayIsNotAPayload)
{
    // This failure is the bridge's own check and not a system error, so it has no errorCode or
    // errorDomain.
    const std::string line = R"({"error":"Bridge input must be a JSON object","ok":false,"stage":"initializing"})";
    expectOutput(bridge({"status"}, "[]"), line, 1);
    expectOutput(bridge({"status"}, " [ {\"a\": 1} ]\n"), line, 1);
    // The payload is checked before the command word.
    expectOutput(bridge({"bogus"}, "[]"), line, 1);
}

TEST_F(EntryTest, ReadingFailuresAreSystemErrors)
{
    // Covers valid JSON with a scalar at the top, white space alone, broken syntax, text after the
    // payload, a byte order mark with nothing behind it, half of a surrogate pair, and a number
    // too large for a double.
    const char* inputs[] = {"5",
                            "true",
                            "null",
                            "\"status\"",
                            " ",
                            "\n",
                            " \n\t\r\n",
                            "{",
                            "{\"a\":}",
                            "{}x",
                            "{} {}",
                            "{'a':1}",
                            "{\"a\":1,}",
                            "[1,2",
                            "\xEF\xBB\xBF",
                            "{\"a\":\"\\ud800\"}",
                            "{\"a\":1e999}"};
    for (const char* input : inputs) {
        SCOPED_TRACE(input);
        expectReadFailure(bridge({"status"}, input));
    }
}

// A failure at the top level says where, as every other reading failure does, and what may begin there.
TEST_F(EntryTest, TopLevelFailuresSayWhere)
{
    const std::pair<std::string, std::string> cases[] = {
        {"5", "JSON text does not start with an array or object at line 1, column 1"},
        {"\n  \"status\"", "JSON text does not start with an array or object at line 2, column 3"},
        {" ", "JSON text is not valid at line 1, column 2: unexpected end of input; expected '[' or '{'"},
        {" \n\t\r\n", "JSON text is not valid at line 3, column 1: unexpected end of input; expected '[' or '{'"},
        {"}", "JSON text is not valid at line 1, column 1: unexpected '}'; expected '[' or '{'"},
    };
    for (const auto& [input, description] : cases) {
        SCOPED_TRACE(input);
        expectOutput(bridge({"status"}, input),
                     R"({"error":")" + description +
                         R"(","errorCode":3840,"errorDomain":"NSCocoaErrorDomain","ok":false,"stage":"initializing"})",
                     1);
    }
}

// A thread the system will not make is a resource failure with its errno, not an unknown one. A
// status makes none, as it waits for nothing.
TEST_F(EntryTest, ThreadThatCannotBeMadeIsItsErrno)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any such limit leaves";
#else
    // Room for the program, none for a thread's stack of 64 MiB.
    auto limited = [&](const char* command) {
        // Both limits are in KiB: a stack of 65536 is 64 MiB, which is also the default size of a
        // new thread's stack, and 32768 of address space is 32 MiB. The exec keeps the limits for
        // the bridge. The "sh" after the script becomes $0, which makes the bridge's path $1.
        return runProgram("/bin/sh",
                          {"-c", std::string("ulimit -s 65536 && ulimit -v 32768 && exec \"$1\" ") + command, "sh",
                           bridgePath},
                          "{}", environment());
    };
    // Error 11 is EAGAIN, which thread creation reports when it lacks the resources. The stage
    // shows that the command had already begun.
    expectOutput(limited("install-profile"),
                 R"({"error":"Resource temporarily unavailable","errorCode":11,"errorDomain":"NSPOSIXErrorDomain",)"
                 R"("ok":false,"stage":"activate-system-extension"})",
                 1);
    expectOutput(limited("status"), notInstalled, 0);
#endif
}

// A start request carries secrets, and applications log the error: it says what and where only.
TEST_F(EntryTest, ReadingFailureQuotesNothingOfTheInput)
{
    const std::string request = R"({"runtimeConfig":{"password":"hunter2-SECRET)";
    // The request is 44 characters long and ends inside the password, so the input runs out at
    // column 45.
    expectOutput(bridge({"start"}, request),
                 R"({"error":"JSON text is not valid at line 1, column 45: unterminated string","errorCode":3840,)"
                 R"("errorDomain":"NSCocoaErrorDomain","ok":false,"stage":"initializing"})",
                 1);
    for (const std::string& input :
         {request + "\\u12\"}}", request + "\x01\"}}", request + "\n\"}}", request + "\xFF\"}}", request + "\\q\"}}",
          request + "\",\"x\":" + std::string(600, '['), std::string(R"({"runtimeConfig":hunter2-SECRET})")}) {
        SCOPED_TRACE(::testing::PrintToString(input));
        const RunResult result = bridge({"start"}, input);
        expectReadFailure(result);
        // Both halves are looked for, so a description that quotes only a part of the secret fails
        // as well.
        EXPECT_EQ(result.out.find("hunter2"), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("SECRET"), std::string::npos) << result.out;
    }
}

TEST_F(EntryTest, MalformedInputWinsOverUnknownCommand)
{
    expectReadFailure(bridge({"bogus"}, "{"));
    expectReadFailure(bridge({""}, "5"));
}

TEST_F(EntryTest, MalformedInputNeverReachesTheCommand)
{
    // The profile has to be installed before the fault is set, since the installation may load the
    // preferences itself and use up the allowed call.
    installProfile();
    // A load of the preferences would use up the one call that this fault lets through.
    simJson({"fault", "load-all-preferences", "D", "1", "T", "--after", "1"});
    expectReadFailure(bridge({"status"}, "{\"a\""));
    expectReadFailure(bridge({"install-profile"}, "not json"));
    expectReadFailure(bridge({"start"}, "{\"runtimeConfig\":"));
    // Clearing a fault that was never set is a way to read the list of faults without changing the
    // one under test. A count still at 1 means that none of the three runs loaded the preferences.
    auto faults = simJson({"fault", "clear", "start-tunnel"});
    EXPECT_EQ(faults["faults"]["load-all-preferences"]["after"], 1);
    EXPECT_EQ(simJson({"tunnel"})["startCalls"], 0);
}

TEST_F(EntryTest, InvalidUtf8InputIsAReadingFailure)
{
    const std::string inputs[] = {
        "{\"a\":\"\xFF\"}",              // a byte that never occurs in UTF-8
        "{\"a\":\"\xC0\xAF\"}",          // overlong form of '/'
        "{\"a\":\"\xED\xA0\x80\"}",      // an encoded surrogate
        "{\"a\":\"\xF4\x90\x80\x80\"}",  // above U+10FFFF
        "{\"a\":\"\xE2\x82\"}",          // a sequence cut short
        "{\"\x80\":1}",                  // in a key
        "\xFF\xFE{}",                    // outside any string
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input);
        expectReadFailure(bridge({"status"}, input));
    }
}

TEST_F(EntryTest, NulBytesInInputAreAReadingFailure)
{
    using namespace std::string_literals;
    // The s suffix keeps the bytes behind a NUL. As a plain C string "{}\0" would shrink to "{}",
    // which is a valid payload, and the test would check nothing.
    for (const auto& input : {"{}\0"s, "\0{}"s, "{\"a\":\"x\0y\"}"s, "{}\0[]"s}) {
        // The length identifies the case, because a trace of the text itself could end at the NUL.
        SCOPED_TRACE(input.size());
        expectReadFailure(bridge({"status"}, input));
    }
}

TEST_F(EntryTest, DeepNestingIsAReadingFailure)
{
    // Far above the limit of 512 levels, so a reader that recursed without a limit would risk its
    // stack here.
    const int depth = 10000;
    const std::string arrays = std::string(depth, '[') + std::string(depth, ']');
    std::string objects;
    for (int i = 0; i < depth; ++i) objects += "{\"a\":";
    objects += "1" + std::string(depth, '}');
    // The list needs one element type: &arrays is a pointer to const and &objects is not, so
    // without the cast the type could not be deduced.
    for (const std::string* input : {&arrays, static_cast<const std::string*>(&objects)}) {
        expectReadFailure(bridge({"status"}, *input));
        // Unterminated, too.
        expectReadFailure(bridge({"status"}, input->substr(0, input->size() / 2)));
    }
}

TEST_F(EntryTest, NestingAtTheLimitIsAccepted)
{
    // 512 levels: the payload object and 511 arrays inside it.
    std::string input = "{\"x\":" + std::string(511, '[') + std::string(511, ']') + "}";
    expectOutput(bridge({"status"}, input), notInstalled, 0);
    // One array more makes 1 + 512 = 513 levels, the first depth that is refused.
    input = "{\"x\":" + std::string(512, '[') + std::string(512, ']') + "}";
    expectReadFailure(bridge({"status"}, input));
}

TEST_F(EntryTest, HugeInputGetsOneLine)
{
    // That is 67108864 bytes, far more than a pipe holds, so the harness has to write the input in
    // many pieces.
    const size_t size = 64u << 20;
    // A valid payload with a 64 MiB string member: read, then ignored by "status".
    std::string input = "{\"blob\":\"" + std::string(size, 'x') + "\"}";
    expectOutput(bridge({"status"}, input), notInstalled, 0);
    // The same, never closed.
    input.resize(input.size() - 2);
    // Dropping the last two bytes removes the closing quote and brace and leaves an unterminated
    // string.
    expectReadFailure(bridge({"status"}, input));
    // A 64 MiB array of numbers: valid JSON, but no object.
    input = "[";
    input.reserve(size + 2);
    while (input.size() < size) input += "1,";
    // The loop ends on a comma, which the bracket replaces; appending it instead would leave a
    // trailing comma and turn this into a reading failure.
    input.back() = ']';
    expectOutput(bridge({"status"}, input),
                 R"({"error":"Bridge input must be a JSON object","ok":false,"stage":"initializing"})", 1);
    // 64 MiB of digits in one number.
    input = "{\"n\":" + std::string(size, '7') + "}";
    // Well-formed as a number but far outside the range of a double, like 1e999 above.
    expectReadFailure(bridge({"status"}, input));
}

TEST_F(EntryTest, UnreadableInputIsASystemError)
{
    // A directory as standard input: read() fails, and nothing read so far may pass for the payload.
    auto result = runProgram("/bin/sh", {"-c", "exec \"$1\" start </", "sh", bridgePath}, "", environment());
    expectOutput(result,
                 R"({"error":"Cannot read standard input: Is a directory","errorCode":21,)"
                 R"("errorDomain":"NSPOSIXErrorDomain","ok":false,"stage":"initializing"})",
                 1);
}

// Uses launch and its own pipes, because runProgram closes the input as soon as it is written and
// could not show the bridge waiting.
TEST_F(EntryTest, WaitsForInputToBeClosed)
{
    // Each load of the preferences counts this down.
    simJson({"fault", "load-all-preferences", "D", "1", "T", "--after", "5"});
    auto loadsLeft = [&] {
        // Clears a fault that is not set, only to read the remaining count from the answer.
        return simJson({"fault", "clear", "start-tunnel"})["faults"]["load-all-preferences"]["after"];
    };
    int in[2], out[2];
    // Close-on-exec matters here: a child that inherited the write end in[1] would keep its own
    // input open and never see it end.
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_t pid = launch(bridgePath, {"status"}, environment(), in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);

    // A whole payload on an open pipe is not the end of the input.
    ASSERT_EQ(::write(in[1], "{}", 2), 2);
    // Zero from poll means 700 ms passed with neither output nor a hang-up.
    pollfd ready = {out[0], POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 700), 0) << "answered before its input was closed";
    int status = 0;
    // With WNOHANG a result of 0 says the child is still running, so the silence is waiting and
    // not a crash.
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);
    EXPECT_EQ(loadsLeft(), 5) << "the command ran before its input was closed";

    ::close(in[1]);
    std::string output;
    char buffer[4096];
    // Reads until the end of the output, which comes because the parent closed its copy of out[1]
    // after the launch.
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
        output.append(buffer, static_cast<size_t>(got));
    ::close(out[0]);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(output, notInstalled + "\n");
    // One less than before: the status command loads the preferences once.
    EXPECT_EQ(loadsLeft(), 4);
}

TEST_F(EntryTest, BridgeErrorHasThreeMembersInOrder)
{
    // Failures inside a command keep the stage they reached.
    expectOutput(
        bridge({"start"}, R"({"runtimeConfig":{}})"),
        R"({"error":"Velmoray Network VPN profile is not installed","ok":false,"stage":"load-all-preferences"})", 1);
}

TEST_F(EntryTest, SystemErrorHasFiveMembersInOrder)
{
    // The text holds a quote, a slash, a newline and a tab, so the answer shows that a system's
    // description is escaped like any other string.
    simJson({"fault", "load-all-preferences", "Some.Domain", "-42", "It \"broke\" / badly\n\ttwice"});
    expectOutput(
        bridge({"status"}),
        R"({"error":"It \"broke\" \/ badly\n\ttwice","errorCode":-42,"errorDomain":"Some.Domain","ok":false,"stage":"load-all-preferences"})",
        1);
}

TEST_F(EntryTest, SystemErrorCodesKeepTheirFullRange)
{
    // The ends of the signed 64-bit range would lose digits if the code passed through a double or
    // a 32-bit integer. Zero must appear as a code too.
    for (const char* code : {"0", "9223372036854775807", "-9223372036854775808"}) {
        simJson({"fault", "load-all-preferences", "D", code, "x"});
        expectOutput(bridge({}),
                     std::string(R"({"error":"x","errorCode":)") + code +
                         R"(,"errorDomain":"D","ok":false,"stage":"load-all-preferences"})",
                     1);
    }
}

TEST_F(EntryTest, SystemErrorWithEmptyTexts)
{
    // Empty texts must stay as empty strings; a missing member would make the answer look like one
    // of the bridge's own checks.
    simJson({"fault", "load-all-preferences", "", "7", ""});
    expectOutput(bridge({}), R"({"error":"","errorCode":7,"errorDomain":"","ok":false,"stage":"load-all-preferences"})",
                 1);
}

}  // namespace blackbox
