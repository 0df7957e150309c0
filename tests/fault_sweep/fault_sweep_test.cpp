// The I/O fault sweep: bridge commands run under libfiu's POSIX preload and the project's own
// preload of the calls relative to a directory (at_calls_preload.cpp), with one of write, fsync,
// rename, open, close, openat, renameat, mkdirat or unlinkat failing at random with ENOSPC or EIO,
// seeded so that every run can be repeated. After each run the store is the old or the new list,
// the answer is one line (or none, with exit status 1, when writes fail), no temporary is left
// (what a failed removal could not remove is gone after the next call) and the next call without
// faults works. Only a dynamically linked build can be swept: preloading cannot reach into a
// static one.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness.h"

namespace blackbox {

namespace fs = std::filesystem;

namespace {

struct Operation {
    const char* name;
    const char* point;  // libfiu's failure point
};

const Operation operations[] = {
    {"write", "posix/io/rw/write"},        {"fsync", "posix/io/sync/fsync"},    {"rename", "posix/io/dir/rename"},
    {"open", "posix/io/oc/open"},          {"close", "posix/io/oc/close"},      {"openat", "posix/io/oc/openat"},
    {"renameat", "posix/io/dir/renameat"}, {"mkdirat", "posix/io/dir/mkdirat"}, {"unlinkat", "posix/io/dir/unlinkat"},
};

struct Failure {
    const char* name;
    int number;
};

const Failure failures[] = {{"ENOSPC", ENOSPC}, {"EIO", EIO}};

const char* const commands[] = {"install-profile", "status", "start", "stop"};

// Low odds reach the late writes of a command, high odds its first ones.
const double probabilities[] = {0.05, 0.15, 0.4};

constexpr int runsPerCase = 8;

struct Case {
    const char* command;
    Operation operation;
    Failure failure;
    int seed;
    double probability;
};

void PrintTo(const Case& sweepCase, std::ostream* out)
{
    *out << sweepCase.command << " with " << sweepCase.operation.name << " failing with " << sweepCase.failure.name
         << ", seed " << sweepCase.seed << ", probability " << sweepCase.probability;
}

std::vector<Case> allCases()
{
    // One test per run, so that the slow ones run side by side.
    std::vector<Case> cases;
    int index = 0;
    for (const char* command : commands)
        for (const auto& operation : operations)
            for (const auto& failure : failures) {
                for (int run = 0; run < runsPerCase; ++run)
                    cases.push_back({command, operation, failure, index * 100 + run + 1,
                                     probabilities[run % std::size(probabilities)]});
                ++index;
            }
    return cases;
}

std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    std::string name = std::string(info.param.command) + "_" + info.param.operation.name + "_" +
                       info.param.failure.name + "_" + std::to_string(info.param.seed);
    for (char& c : name)
        if (c == '-') c = '_';
    return name;
}

// Quoted for a POSIX shell, so that a printed command can be pasted as it is.
std::string shellQuoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// What fiu-run -x sets, with the project's preload of the calls relative to a directory beside
// libfiu's own: fiu-run itself cannot add a library to its list.
std::string preloads()
{
    return "/usr/lib/fiu/fiu_run_preload.so /usr/lib/fiu/fiu_posix_preload.so " + buildDirectory() +
           "/libfault_at_calls.so";
}

// Runs the program with the libfiu command in force from its first instruction.
RunResult runFaulty(const std::string& enable, const std::string& program, const std::string& word,
                    const std::string& input, std::map<std::string, std::string> environment,
                    std::chrono::milliseconds timeout)
{
    environment["FIU_ENABLE"] = enable;
    environment["FIU_CTRL_FIFO"] = "";
    environment["LD_PRELOAD"] = preloads();
    return runProgram(program, {word}, input, environment, timeout);
}

bool isTemporary(const std::string& name)
{
    auto endsWith = [&](const std::string& tail) {
        return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
    };
    return name.find(".tmp.") != std::string::npos || endsWith(".systemextension.new") ||
           endsWith(".systemextension.old");
}

std::vector<std::string> temporariesBelow(const std::string& directory)
{
    std::vector<std::string> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        if (isTemporary(it->path().filename().string())) {
            found.push_back(it->path().string());
            it.disable_recursion_pending();
        }
    }
    return found;
}

}  // namespace

class FaultSweep : public SimulatedSystem, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override
    {
        SimulatedSystem::SetUp();
        // The system starts the provider, not the bridge: on the real system it never inherits the
        // bridge's environment, so it must not inherit the preloaded faults here either.
        std::string contents = fs::path(bridgePath).parent_path().parent_path().string();
        std::string provider = contents +
                               "/Library/SystemExtensions/com.velmoray.network.PacketTunnel.systemextension/Contents/"
                               "MacOS/com.velmoray.network.PacketTunnel";
        std::string real = provider + ".real";
        fs::rename(provider, real);
        std::ofstream(provider) << "#!/bin/sh\nunset LD_PRELOAD FIU_ENABLE FIU_CTRL_FIFO FIU_PRNG_SEED\nexec "
                                << shellQuoted(real) << "\n";
        ::chmod(provider.c_str(), 0700);
    }

    std::string input(int seed) const
    {
        std::string command = GetParam().command;
        if (command == "install-profile") return R"({"configRevision":)" + std::to_string(seed) + "}";
        if (command == "start") return R"({"runtimeConfig":{"server":"vpn.example.net"}})";
        return "";
    }

    // A fresh state for the command; returns the list a complete run stores.
    json::Value prepare(int seed)
    {
        installProfile();
        std::string command = GetParam().command;
        if (command == "stop") {
            RunResult started = bridge({"start"}, R"({"runtimeConfig":{"server":"vpn.example.net"}})");
            EXPECT_EQ(started.exitCode, 0) << started.out;
        }
        json::Value list = simJson({"profiles"});
        json::Value complete = list;
        if (command == "install-profile") {
            complete[0]["protocol"]["providerConfiguration"]["configRevision"] = seed;
        } else {
            // A stored profile with legacy on-demand settings, so that the command has to store.
            list[0]["onDemandEnabled"] = true;
            list[0]["onDemandRules"] = json::Value::array({json::Value{{"action", "connect"}}});
            simJson({"profiles", "set"}, json::write(list));
        }
        return complete;
    }

    std::string enableCommand(double probability) const
    {
        std::ostringstream command;
        command << "enable_random name=" << GetParam().operation.point << ",probability=" << probability
                << ",failinfo=" << GetParam().failure.number;
        return command.str();
    }

    std::string reproduction() const
    {
        const Case& sweepCase = GetParam();
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string in = input(sweepCase.seed);
        return std::string("repeat: tests/fault_sweep_tests --gtest_filter='") + test->test_suite_name() + "." +
               test->name() +
               "'\n  the faulty run, after the set-up of this test: FIU_PRNG_SEED=" + std::to_string(sweepCase.seed) +
               " FIU_CTRL_FIFO= FIU_ENABLE=" + shellQuoted(enableCommand(sweepCase.probability)) +
               " LD_PRELOAD=" + shellQuoted(preloads()) + " \"$BRIDGE\" " + sweepCase.command +
               (in.empty() ? " </dev/null" : " <<<" + shellQuoted(in));
    }

    // Every broken promise of one seeded run, or none.
    std::vector<std::string> sweepOne(int seed, double probability)
    {
        std::vector<std::string> problems;
        json::Value complete = prepare(seed);
        json::Value old = simJson({"profiles"});
        const std::string command = GetParam().command;
        const bool writesFail = std::string(GetParam().operation.name) == "write";

        // Nothing waits in install-profile and status; start and stop wait at most 20 s.
        auto timeout = command == "start" || command == "stop" ? 30s : 10s;
        auto env = environment();
        env["FIU_PRNG_SEED"] = std::to_string(seed);
        RunResult run = runFaulty(enableCommand(probability), bridgePath, command, input(seed), env, timeout);

        if (run.timedOut)
            problems.push_back("no answer within " + std::to_string(timeout.count()) + " s (hang)");
        else if (run.exitCode != 0 && run.exitCode != 1)
            problems.push_back("exit status " + std::to_string(run.exitCode) + " (killed by a signal?)");
        if (!run.err.empty()) problems.push_back("standard error: " + run.err);
        bool succeeded = false;
        if (run.out.empty()) {
            if (run.exitCode == 0)
                problems.push_back("exit status 0 without an answer");
            else if (!run.timedOut && !(writesFail && run.exitCode == 1))
                problems.push_back("no answer line, exit status " + std::to_string(run.exitCode));
        } else if (run.out.back() != '\n' || run.out.find('\n') != run.out.size() - 1) {
            problems.push_back("not one line: " + run.out);
        } else {
            try {
                json::Value answer = json::read(run.out.substr(0, run.out.size() - 1));
                if (!answer.is_object() || !answer.contains("ok") || !answer["ok"].is_boolean() ||
                    !answer.contains("stage"))
                    problems.push_back("not an answer: " + run.out);
                else if (answer["ok"].get<bool>() != (run.exitCode == 0))
                    problems.push_back("exit status " + std::to_string(run.exitCode) + " with " + run.out);
                else
                    succeeded = run.exitCode == 0;
            } catch (const platform::SystemError&) {
                problems.push_back("not JSON: " + run.out);
            }
        }

        RunResult listed = sim({"profiles"});
        if (listed.exitCode != 0) {
            problems.push_back("the store cannot be read: " + listed.err);
        } else {
            json::Value list = json::read(listed.out.substr(0, listed.out.size() - 1));
            if (list != old && list != complete)
                problems.push_back("the store is neither the old nor the new list: " + json::write(list));
            else if (succeeded && list != complete)
                problems.push_back("success answered, but the store is the old list");
        }

        // A removal that fails leaves what it could not remove, and the next call without faults
        // takes it; any other failure cleans up after itself at once.
        const std::string operation = GetParam().operation.name;
        const bool removalsFail = operation == "unlinkat" || operation == "openat";
        auto checkTemporaries = [&](const std::string& when) {
            // A provider that still runs may be in the middle of a write; what a writer left stays.
            auto temporaries = temporariesBelow(root);
            if (!temporaries.empty()) {
                std::this_thread::sleep_for(500ms);
                temporaries = temporariesBelow(root);
            }
            for (const auto& left : temporaries) problems.push_back("left behind " + when + ": " + left);
        };
        if (!removalsFail) checkTemporaries("by the faulty run");

        RunResult extensions = sim({"extension"});
        if (extensions.exitCode == 0) {
            json::Value state = json::read(extensions.out.substr(0, extensions.out.size() - 1));
            if (state["activated"].is_array())
                for (const auto& extension : state["activated"])
                    if (!fs::is_directory(extension.value("path", std::string())))
                        problems.push_back("activated extension missing: " + extension.value("path", std::string()));
        } else {
            problems.push_back("the extension state cannot be read: " + extensions.err);
        }

        RunResult next = bridge({command}, input(seed), timeout);
        if (next.exitCode != 0 || next.err != "" || next.out.find("\"ok\":true") == std::string::npos)
            problems.push_back("the next call without faults fails: exit " + std::to_string(next.exitCode) + ", " +
                               next.out + next.err);
        else if (simJson({"profiles"}) != complete)
            problems.push_back("the next call without faults did not store the new list");
        if (removalsFail) checkTemporaries("after the next call without faults");
        return problems;
    }
};

TEST_P(FaultSweep, StoreWholeOneAnswerNoTemporaryNextCallWorks)
{
    const Case& sweepCase = GetParam();
    std::vector<std::string> problems = sweepOne(sweepCase.seed, sweepCase.probability);
    std::string all;
    for (const auto& problem : problems) all += "\n  " + problem;
    if (!problems.empty()) ADD_FAILURE() << "seed " << sweepCase.seed << ":" << all << "\n  " << reproduction();
}

INSTANTIATE_TEST_SUITE_P(Io, FaultSweep, ::testing::ValuesIn(allCases()), caseName);

using FaultInjection = SimulatedSystem;

// Without this, a statically linked bridge would pass the whole sweep untouched.
TEST_F(FaultInjection, ReachesTheBridge)
{
    RunResult run = runFaulty("enable name=posix/io/rw/write,failinfo=5", bridgePath, "status", "", environment(), 10s);
    EXPECT_EQ(run.out, "") << "the preloaded faults do not reach the bridge: is it linked statically?";
    // And the project's own preload reaches it: the root cannot even be opened.
    run = runFaulty("enable name=posix/io/oc/openat,failinfo=5", bridgePath, "status", "", environment(), 10s);
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_NE(parseOneLine(run.out).value("error", "").find("Input/output error"), std::string::npos) << run.out;
}

// A store whose temporary cannot be flushed is never put in place: the save fails as a store
// failure and the old list stays. The sweep's random faults cannot tell a missing flush apart.
TEST_F(FaultInjection, StoreThatCannotBeFlushedKeepsTheOldList)
{
    installProfile();
    enableLegacyOnDemand();
    json::Value old = simJson({"profiles"});
    RunResult run =
        runFaulty("enable name=posix/io/sync/fsync,failinfo=5", bridgePath, "status", "", environment(), 10s);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, "");
    json::Value answer = parseOneLine(run.out);
    EXPECT_EQ(answer["errorDomain"], "NEVPNErrorDomain") << run.out;
    EXPECT_EQ(answer["errorCode"], 5) << run.out;
    EXPECT_EQ(answer["stage"], "save-preferences") << run.out;
    EXPECT_EQ(simJson({"profiles"}), old);
}

}  // namespace blackbox
