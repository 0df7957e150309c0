/*
 * Runs the bridge with a standard output that can take no answer, and checks that it exits with 1
 * while the work it finished stays done. Each test runs once for every WriteCase, and
 * runWithoutAnswer builds the output that the case names. With no text to compare, the tests go by
 * the exit status and, after an install, by the stored profiles.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "harness.h"

namespace blackbox {

namespace {

enum class Output { full, closed, brokenPipe };

struct WriteCase {
    std::string name;
    Output output;
};

}  // namespace

class AnswerWriteTest : public SimulatedSystem, public ::testing::WithParamInterface<WriteCase> {
protected:
    // Runs the bridge with standard output where no answer can arrive, and returns its exit status.
    int runWithoutAnswer(const std::string& command)
    {
        switch (GetParam().output) {
        case Output::full: {
            // Opening this device succeeds; it is each write to it that fails, with ENOSPC.
            int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
            EXPECT_GE(fd, 0);
            int status = waitFor(launch(bridgePath, {command}, environment(), -1, fd));
            ::close(fd);
            return status;
        }
        case Output::closed: {
            // The exec replaces the shell, so the exit code is the bridge's own.
            RunResult result =
                runProgram("/bin/bash", {"-c", R"(exec "$1" "$2" >&- </dev/null)", "bash", bridgePath, command}, "",
                           environment());
            return result.exitCode;
        }
        case Output::brokenPipe: {
            int ends[2];
            EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
            // No reader from the start: every write fails with EPIPE.
            ::close(ends[0]);
            int status = waitFor(launch(bridgePath, {command}, environment(), -1, ends[1]));
            ::close(ends[1]);
            return status;
        }
        }
        return -1;
    }

    static int waitFor(pid_t pid)
    {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A bridge killed by a signal, such as SIGPIPE on the broken pipe, gives -1 and so cannot
        // pass for an exit with 1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

TEST_P(AnswerWriteTest, SuccessThatCannotBeToldIsAFailure) { EXPECT_EQ(runWithoutAnswer("status"), 1); }

TEST_P(AnswerWriteTest, WorkDoneStaysDone)
{
    EXPECT_EQ(runWithoutAnswer("install-profile"), 1);
    // Read through the simulator, since the bridge's own answer was lost.
    json::Value profiles = simJson({"profiles"});
    ASSERT_EQ(profiles.size(), 1u) << profiles.dump();
    EXPECT_EQ(profiles[0]["enabled"], true);
}

TEST_P(AnswerWriteTest, FailureStaysAFailure) { EXPECT_EQ(runWithoutAnswer("no-such-command"), 1); }

INSTANTIATE_TEST_SUITE_P(Outputs, AnswerWriteTest,
                         ::testing::Values(WriteCase{"DevFull", Output::full}, WriteCase{"Closed", Output::closed},
                                           WriteCase{"BrokenPipe", Output::brokenPipe}),
                         [](const auto& info) { return info.param.name; });

}  // namespace blackbox
