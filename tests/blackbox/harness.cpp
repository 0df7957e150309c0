/*
 * Starts programs with controlled standard streams and environment, collects what they print, and
 * builds on that a fixture that drives the bridge and the simulator tool. Runs with captured
 * output go through one poll loop that feeds the input and drains both outputs together, and each
 * captured run of the bridge is then checked against the general rules for answers, whatever its
 * test expects. Long-lived children are started without capture, and their caller has to reap
 * them. The fixture asks the simulator for the bridge's path during set-up, so nothing can be run
 * through it earlier.
 */
#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "answers/answer_catalogue.h"
#include "build_settings.h"
#include "platform/sim/state/provider_status_path.h"

extern char** environ;

namespace blackbox {

namespace fs = std::filesystem;

namespace {

// The test's environment with the extra variables added or replacing their namesakes.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& extra)
{
    // A map leaves one entry for each name; with duplicates in the list, which one wins would
    // depend on the program reading it.
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        // Splits at the first equals sign, so "A=b=c" gives the value "b=c". An entry without one
        // is dropped.
        auto equals = text.find('=');
        if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    // Comes second so that the extra values win. A variable can be set to empty this way but not
    // removed.
    for (const auto& [key, value] : extra) merged[key] = value;
    std::vector<std::string> entries;
    for (const auto& [key, value] : merged) entries.push_back(key + "=" + value);
    return entries;
}

// A run of the bridge itself, or of a shell or tool that execs it.
bool runsTheBridge(const std::string& program, const std::vector<std::string>& arguments)
{
    // Compares the last part of the path only, so a bridge in any directory counts, also when it
    // is an argument to a shell. A copy under another file name is not checked.
    auto isBridge = [](const std::string& path) { return fs::path(path).filename() == "VelmorayNetworkBridge"; };
    return isBridge(program) || std::any_of(arguments.begin(), arguments.end(), isBridge);
}

// Longer texts are left unclassified: std::regex recurses once per character.
constexpr std::size_t classifiedLength = 4096;

// Every answer any test sees: one line that follows the answer schema, with the exit status its
// "ok" says, and, for a check of the bridge's own, a text the catalogue lists.
void checkAnswer(const RunResult& result)
{
    // Timeouts, deaths by signal, unusual exit codes and silent runs are left to the test that
    // caused them, as some provoke these on purpose.
    if (result.timedOut || (result.exitCode != 0 && result.exitCode != 1) || result.out.empty()) return;
    std::string shown = result.out.substr(0, 300);
    // The first newline must also be the last character, which rules out both a second line and a
    // missing end.
    if (result.out.back() != '\n' || result.out.find('\n') != result.out.size() - 1) {
        ADD_FAILURE() << "the answer is not one line: " << shown;
        return;
    }
    json::Value line;
    try {
        line = json::read(std::string_view(result.out).substr(0, result.out.size() - 1));
    } catch (const platform::SystemError& error) {
        ADD_FAILURE() << "the answer is not JSON (" << error.description << "): " << shown;
        return;
    }
    // Has to pass before the members are used below, where "error" is taken to be a string.
    auto problems = answers::answerLineProblems(line);
    if (!problems.empty()) {
        ADD_FAILURE() << "the answer does not follow the answer schema: " << problems.front() << "\n" << shown;
        return;
    }
    EXPECT_EQ(result.exitCode, line["ok"] == true ? 0 : 1) << shown;
    // An errorDomain marks a system error, whose wording comes from elsewhere and cannot be listed
    // in the catalogue.
    if (line["ok"] == false && !line.contains("errorDomain") &&
        line["error"].get_ref<const std::string&>().size() <= classifiedLength) {
        auto found = answers::AnswerCatalogue::shared().classifyAnswer(line);
        EXPECT_NE(found.id, "unknown-bridge-check") << "the catalogue lacks this text: " << shown;
    }
}

// The pointers lead into the strings themselves, so the vector must be complete before the call
// and must stay alive and unchanged until the spawn. The null at the end is how the child finds
// the end of the list.
std::vector<char*> pointersTo(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

// Starts a program and returns at once; the caller owns the process and must wait for it. A
// negative descriptor stands for /dev/null, and the error stream is always discarded. The caller's
// descriptors stay open in this process, so it must close its copy of a pipe end to see the end of
// the data.
pid_t launch(const std::string& program, const std::vector<std::string>& arguments,
             const std::map<std::string, std::string>& environment, int input, int output)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate lacks the close-on-exec flag, so the child keeps descriptor 0 while the
    // original pipe ends close at the exec.
    if (input >= 0)
        posix_spawn_file_actions_adddup2(&actions, input, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (output >= 0)
        posix_spawn_file_actions_adddup2(&actions, output, 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> argvStore = {program};
    argvStore.insert(argvStore.end(), arguments.begin(), arguments.end());
    std::vector<std::string> envStore = environmentWith(environment);
    auto argv = pointersTo(argvStore);
    auto envp = pointersTo(envStore);
    pid_t pid = -1;
    // Reports failure through its return value, not errno, and does not search PATH, so the
    // program must be given as a path.
    int failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed) throw std::runtime_error("cannot start " + program);
    return pid;
}

// Runs a program to its end and captures everything. Input and both outputs are served in one
// loop, because writing all the input first could deadlock: the child may block on a full output
// pipe while this side blocks on a full input pipe.
RunResult runProgram(const std::string& program, const std::vector<std::string>& arguments, const std::string& input,
                     const std::map<std::string, std::string>& environment, std::chrono::milliseconds timeout,
                     const std::string* argv0)
{
    // A program that exits before it read all of its input must not take the test down with it.
    static const bool ignoringBrokenPipes = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)ignoringBrokenPipes;
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> argvStore;
    // The name the child sees may differ from the file that is executed.
    argvStore.push_back(argv0 ? *argv0 : program);
    argvStore.insert(argvStore.end(), arguments.begin(), arguments.end());
    auto argv = pointersTo(argvStore);
    std::vector<std::string> envStore = environmentWith(environment);
    auto envp = pointersTo(envStore);

    // Taken before the spawn, so both the timeout and the elapsed time include starting the
    // process.
    auto started = std::chrono::steady_clock::now();
    pid_t pid = -1;
    int failed = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The parent's copies of the child's ends are closed next. While it held out[1] or err[1]
    // open, the loop below would never see the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (failed) throw std::runtime_error("cannot start " + program);

    RunResult result;
    size_t written = 0;
    int inFd = in[1];
    // With no input the pipe is closed at once and the child reads end of file. Otherwise the
    // descriptor becomes non-blocking, so a large write takes only what fits and the loop can
    // return to draining the outputs.
    if (input.empty()) {
        ::close(inFd);
        inFd = -1;
    } else {
        ::fcntl(inFd, F_SETFL, O_NONBLOCK);
    }
    bool outOpen = true, errOpen = true;
    auto deadline = started + timeout;
    // Ends when both outputs are closed, not when the child exits, so a descendant that inherited
    // them keeps the loop going until the timeout.
    while (outOpen || errOpen) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // The kill makes the later waitpid return, and the exit code becomes -1.
            result.timedOut = true;
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd fds[3];
        int count = 0;
        // An index of -1 means the stream is not polled in this turn; the array is packed, so the
        // positions shift as streams close.
        int outIndex = -1, errIndex = -1, inIndex = -1;
        if (outOpen) fds[outIndex = count++] = {out[0], POLLIN, 0};
        if (errOpen) fds[errIndex = count++] = {err[0], POLLIN, 0};
        if (inFd >= 0) fds[inIndex = count++] = {inFd, POLLOUT, 0};
        // After an interrupted poll the revents are still the zeros set above, so nothing is read
        // or written and the next turn works out the remaining time again.
        if (::poll(fds, static_cast<nfds_t>(count), static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        char buffer[65536];
        // Reads once per turn. POLLHUP counts as readable because a closed pipe may report it
        // alone, and only a read returning 0 confirms that the data is finished.
        auto drain = [&](int index, int fd, std::string& into, bool& open) {
            if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got > 0)
                into.append(buffer, static_cast<size_t>(got));
            else if (got == 0 || errno != EINTR)
                open = false;
        };
        drain(outIndex, out[0], result.out, outOpen);
        drain(errIndex, err[0], result.err, errOpen);
        if (inIndex >= 0 && (fds[inIndex].revents & (POLLOUT | POLLERR | POLLHUP))) {
            // May send only a part: if 65536 bytes of a larger input fit, the next turn goes on
            // from that offset.
            ssize_t sent = ::write(inFd, input.data() + written, input.size() - written);
            if (sent > 0) written += static_cast<size_t>(sent);
            // The child no longer reads, so the rest is counted as written. That closes the pipe
            // below, and the output is still collected.
            if (sent < 0 && errno != EAGAIN && errno != EINTR) written = input.size();
            if (written >= input.size()) {
                ::close(inFd);
                inFd = -1;
            }
        }
    }
    if (inFd >= 0) ::close(inFd);
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // -1 cannot be confused with a real exit status, which lies between 0 and 255.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.elapsed = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    if (runsTheBridge(program, arguments)) checkAnswer(result);
    return result;
}

std::string buildDirectory()
{
#ifdef BUILD_DIR
    return BUILD_DIR;
#else
    // The test program is expected one directory below the build root: /b/tests/x gives /b.
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path().string();
#endif
}

void SimulatedSystem::SetUp()
{
    root = temporary + "/root";
    auto made = simJson({"make-bundle", temporary + "/bundle"});
    // The tool reports where it put the bridge, so the path is not assumed here.
    bridgePath = made["bridge"].get<std::string>();
}

// The outcome is ignored, so a failed reset does not fail the test.
void SimulatedSystem::TearDown() { runProgram(buildDirectory() + "/netext-sim", {"reset"}, "", environment()); }

RunResult SimulatedSystem::bridge(const std::vector<std::string>& arguments, const std::string& input,
                                  std::chrono::milliseconds timeout)
{
    return runProgram(bridgePath, arguments, input, environment(), timeout);
}

RunResult SimulatedSystem::bridgeAt(const std::string& program, const std::vector<std::string>& arguments,
                                    const std::string& input, const std::string* argv0)
{
    return runProgram(program, arguments, input, environment(), 60s, argv0);
}

RunResult SimulatedSystem::sim(const std::vector<std::string>& arguments, const std::string& input)
{
    return runProgram(buildDirectory() + "/netext-sim", arguments, input, environment());
}

json::Value SimulatedSystem::simJson(const std::vector<std::string>& arguments, const std::string& input)
{
    RunResult result = sim(arguments, input);
    EXPECT_EQ(result.exitCode, 0) << "netext-sim failed: " << result.err;
    // The expectation records the failure but does not stop the test, and an ASSERT cannot be used
    // in a function that returns a value, so the exception ends it.
    if (result.exitCode != 0) throw std::runtime_error("netext-sim failed: " + result.err);
    return parseOneLine(result.out);
}

void SimulatedSystem::installProfile(const std::string& request)
{
    RunResult result = bridge({"install-profile"}, request);
    // Returns from this function only; the calling test goes on with the failure recorded.
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
}

pid_t SimulatedSystem::startTunnel(const std::string& runtimeConfig)
{
    // The configuration is pasted in unchanged, so it must itself be valid JSON, or be broken on
    // purpose.
    RunResult started = bridge({"start"}, R"({"runtimeConfig":)" + runtimeConfig + "}");
    EXPECT_EQ(started.exitCode, 0) << started.out << started.err;
    json::Value provider = simJson({"provider"});
    EXPECT_TRUE(provider["running"].get<bool>()) << provider.dump();
    // Gives -1 when the provider has no process number. Callers must check it before signalling,
    // as kill treats -1 as every process it may reach.
    return provider["pid"].is_number_integer() ? static_cast<pid_t>(provider["pid"].get<std::int64_t>()) : -1;
}

std::string SimulatedSystem::temporaryFile(const std::string& name, const std::string& bytes) const
{
    std::string path = temporary + "/" + name;
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before its path is returned.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
}

std::string SimulatedSystem::containerPath() const
{
    return root + "/group-containers/" + build_settings::appGroupIdentifier;
}

std::string SimulatedSystem::statusFilePath() const { return sim::providerStatusPath(containerPath()); }

void SimulatedSystem::writeStatusFile(const std::string& bytes)
{
    const std::string source = temporary + "/status-file-source";
    {
        std::ofstream file(source, std::ios::binary | std::ios::trunc);
        file << bytes;
        ASSERT_TRUE(file.good()) << "cannot write " << source;
    }
    RunResult written = sim({"provider", "status-file", source});
    fs::remove(source);
    ASSERT_EQ(written.exitCode, 0) << written.err;
}

HeldLock::HeldLock(const std::map<std::string, std::string>& environment, const std::string& lock,
                   const std::string& seconds)
{
    int words[2];
    if (::pipe2(words, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // The holder gets no input, and its output comes back through the pipe. The write end is
    // closed next, so a holder that dies is noticed as end of file.
    pid_ = launch(buildDirectory() + "/netext-sim", {"hold", lock, seconds}, environment, -1, words[1]);
    ::close(words[1]);
    // The holder waits at most 10 s for the lock itself.
    std::string line;
    // Longer than the holder's own limit, so its giving up is seen before this deadline passes.
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (line.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{words[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) != 1) break;
        char buffer[512];
        ssize_t got = ::read(words[0], buffer, sizeof buffer);
        if (got <= 0) break;
        line.append(buffer, static_cast<size_t>(got));
    }
    ::close(words[0]);
    if (line.find('\n') == std::string::npos) {
        // A destructor does not run when its constructor throws, so the holder has to be stopped
        // here or it would stay behind.
        release();
        throw std::runtime_error("netext-sim hold " + lock + " did not take the lock");
    }
    said = json::read(line.substr(0, line.find('\n')));
}

void HeldLock::release()
{
    // Makes a second call harmless. It is also essential: kill with -1 would signal every process
    // this user may reach.
    if (pid_ < 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

// Blocks until the holder ends by itself, and is true only for a normal exit with status 0.
// Clearing the number afterwards keeps release from killing an unrelated process that was given
// the same one.
bool HeldLock::waitUntilReleased()
{
    if (pid_ < 0) return false;
    int status = 0;
    bool ended = ::waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void SimulatedSystem::script(std::vector<std::string> statuses)
{
    // The fixed words go in front: the statuses a and b become "tunnel script a b".
    statuses.insert(statuses.begin(), {"tunnel", "script"});
    simJson(statuses);
}

void SimulatedSystem::enableLegacyOnDemand()
{
    // The whole list is read, its first profile changed and everything written back, so other
    // profiles and members survive. A profile must be installed first.
    json::Value list = simJson({"profiles"});
    ASSERT_FALSE(list.empty());
    list[0]["onDemandEnabled"] = true;
    list[0]["onDemandRules"] = json::Value::array({json::Value{{"action", "connect"}}});
    simJson({"profiles", "set"}, json::write(list));
}

std::string readFile(const std::string& path)
{
    // A file that cannot be opened gives an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

json::Value parseOneLine(const std::string& out)
{
    EXPECT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n') << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "more than one line: " << out;
    try {
        return json::read(out.substr(0, out.size() - 1));
    } catch (const platform::SystemError& error) {
        ADD_FAILURE() << "not JSON: " << out << " (" << error.description << ")";
        // The failure is recorded and the caller gets a null value, so its own checks on the type
        // fail too.
        return json::Value();
    }
}

// Takes the line without its newline and compares exactly, so the order of members counts.
void expectOutput(const RunResult& result, const std::string& line, int exitCode)
{
    EXPECT_EQ(result.out, line + "\n");
    EXPECT_EQ(result.exitCode, exitCode);
    EXPECT_EQ(result.err, "");
}

// Hands over links themselves and not their targets. The modes change only for directories under
// the root; files and the rest of the temporary directory keep theirs.
void SimulatedSystem::giveTreeTo(uid_t user, mode_t directories) const
{
    ::lchown(temporary.c_str(), user, user);
    // The iterator does not yield the directory it starts from, which is why that one is handed
    // over separately above.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(temporary)) {
        ::lchown(entry.path().c_str(), user, user);
        if (entry.is_directory() && entry.path().string().starts_with(root)) ::chmod(entry.path().c_str(), directories);
    }
    ::chmod(root.c_str(), directories);
}

}  // namespace blackbox
