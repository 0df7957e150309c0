// A caller may hand the bridge non-blocking pipes: input that comes late is still read to its end,
// and an answer larger than the pipe waits for its reader.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "harness.h"

namespace blackbox {

namespace {

// Both ends of a pipe, closed however the test ends.
struct Pipe {
    int ends[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0); }
    ~Pipe()
    {
        closeEnd(0);
        closeEnd(1);
    }
    void closeEnd(int end)
    {
        if (ends[end] >= 0) ::close(ends[end]);
        ends[end] = -1;
    }
    // The flag belongs to the open pipe, which the bridge shares once it has the end.
    void makeNonBlocking(int end) { EXPECT_EQ(::fcntl(ends[end], F_SETFL, O_NONBLOCK), 0); }
};

std::string readToEnd(int fd)
{
    std::string bytes;
    char buffer[65536];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<size_t>(got));
    return bytes;
}

int exitStatusOf(pid_t pid)
{
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

using StandardStreamsTest = SimulatedSystem;

TEST_F(StandardStreamsTest, NonBlockingInputThatArrivesLate)
{
    Pipe input, output;
    input.makeNonBlocking(0);
    pid_t pid = launch(bridgePath, {"status"}, environment(), input.ends[0], output.ends[1]);
    input.closeEnd(0);
    output.closeEnd(1);
    // Nothing at first, then the payload in two pieces: the bridge finds the pipe empty each time.
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(::write(input.ends[1], "{", 1), 1);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(::write(input.ends[1], "}", 1), 1);
    input.closeEnd(1);
    EXPECT_EQ(readToEnd(output.ends[0]), R"({"command":"status","ok":true,"result":{"enabled":false,"installed":false,)"
                                         R"("status":"disconnected","statusCode":1},"stage":"load-all-preferences"})"
                                         "\n");
    EXPECT_EQ(exitStatusOf(pid), 0);
}

TEST_F(StandardStreamsTest, LargeAnswerOnNonBlockingOutputWaitsForALateReader)
{
    installProfile();
    const std::string line = "keepalive \"sent\" to vpn.example.net/edge\n";
    const std::string escaped = R"(keepalive \"sent\" to vpn.example.net\/edge\n)";
    std::string log, expectedLog;
    while (log.size() < (size_t{1} << 20)) {
        log += line;
        expectedLog += escaped;
    }
    const std::string reply = temporary + "/reply";
    std::ofstream(reply, std::ios::binary) << log;
    ASSERT_EQ(sim({"provider", "reply", reply}).exitCode, 0);

    Pipe input, output;
    ASSERT_EQ(::write(input.ends[1], R"({"type":"tun"})", 14), 14);
    input.closeEnd(1);
    output.makeNonBlocking(1);
    pid_t pid = launch(bridgePath, {"read-log"}, environment(), input.ends[0], output.ends[1]);
    input.closeEnd(0);
    output.closeEnd(1);
    // The answer fills the pipe long before its reader begins.
    std::this_thread::sleep_for(500ms);
    const std::string answer = readToEnd(output.ends[0]);
    const std::string expected = R"({"command":"read-log","ok":true,"result":{"log":")" + expectedLog +
                                 R"("},"stage":"load-all-preferences"})"
                                 "\n";
    EXPECT_EQ(answer.size(), expected.size());
    // Not EXPECT_EQ: a failure must not print a mebibyte.
    EXPECT_TRUE(answer == expected) << "the answer differs from the log";
    EXPECT_EQ(exitStatusOf(pid), 0);
}

// netext-sim writes its line through the same loop.
TEST_F(StandardStreamsTest, NetextSimWaitsForALateReaderOnNonBlockingOutput)
{
    const std::string list =
        R"([{"identifier":"big","localizedDescription":")" + std::string(size_t{1} << 20, 'd') + R"("}])";
    ASSERT_EQ(sim({"profiles", "set"}, list).exitCode, 0);
    Pipe output;
    output.makeNonBlocking(1);
    pid_t pid = launch(buildDirectory() + "/netext-sim", {"profiles"}, environment(), -1, output.ends[1]);
    output.closeEnd(1);
    std::this_thread::sleep_for(500ms);
    const std::string printed = readToEnd(output.ends[0]);
    EXPECT_EQ(printed.size(), list.size() + 1);
    EXPECT_TRUE(printed == list + "\n") << "the output differs from the list";
    EXPECT_EQ(exitStatusOf(pid), 0);
}

}  // namespace blackbox
