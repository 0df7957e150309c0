// What the bridge does with a provider answer that announces more than it sends, more than any
// reply may hold, or that never ends.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "harness.h"

extern char** environ;

namespace blackbox {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t mebibyte = 1024 * 1024;
// The largest reply a bridge holds, as large as the largest reply FILE.
constexpr std::uint64_t largestReply = 64 * mebibyte;

const std::string notReturned =
    R"({"error":"Packet Tunnel did not return its log","ok":false,"stage":"load-all-preferences"})";

// Stands in for the provider the system recorded: a process of the caller's, listening on the
// provider's socket, that answers each message with a frame announcing `announced` bytes and then
// sends up to `sent` bytes of 'x', a mebibyte at a time with `pause` between, for as long as the
// other side reads.
class FloodPeer {
public:
    FloodPeer(const std::string& root, std::uint64_t announced, std::uint64_t sent, std::chrono::milliseconds pause)
    {
        const std::string socketPath = root + "/provider.sock";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        std::string opening = "\x01";
        for (int i = 0; i < 8; ++i) opening += static_cast<char>(announced >> (8 * i));
        const std::string chunk(mebibyte, 'x');
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        ::unlink(socketPath.c_str());
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            // The peer's own process listens, so the socket's peer is the process recorded below.
            int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(listener, 4) != 0)
                ::_exit(1);
            if (::write(ready[1], "r", 1) != 1) ::_exit(1);
            for (;;) {
                int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0) continue;
                char message[4096];
                if (::recv(client, message, sizeof message, 0) > 0 &&
                    ::send(client, opening.data(), opening.size(), MSG_NOSIGNAL) ==
                        static_cast<ssize_t>(opening.size())) {
                    for (std::uint64_t left = sent; left > 0;) {
                        size_t step = static_cast<size_t>(std::min<std::uint64_t>(left, chunk.size()));
                        ssize_t put = ::send(client, chunk.data(), step, MSG_NOSIGNAL);
                        if (put <= 0) break;
                        left -= static_cast<std::uint64_t>(put);
                        if (pause.count() > 0) ::usleep(static_cast<useconds_t>(pause.count() * 1000));
                    }
                }
                ::close(client);
            }
        }
        ::close(ready[1]);
        char byte;
        bool listening = ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        if (!listening) throw std::runtime_error("the peer could not listen");
    }
    ~FloodPeer()
    {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

struct Measured {
    int exitCode = -1;
    std::string outPath;
    long peakKiB = 0;
    Clock::duration elapsed{};
};

}  // namespace

class ProviderReply : public SimulatedSystem {
protected:
    // The profile installed and the peer recorded as its running provider.
    std::unique_ptr<FloodPeer> recordedPeer(std::uint64_t announced, std::uint64_t sent,
                                            std::chrono::milliseconds pause = std::chrono::milliseconds(0))
    {
        installProfile();
        auto peer = std::make_unique<FloodPeer>(root, announced, sent, pause);
        json::Value tunnel = json::Value::object();
        tunnel["provider"] = {{"pid", peer->pid()},
                              {"identifier", simJson({"profiles"})[0]["identifier"]},
                              {"launch", 1},
                              {"stopping", false}};
        std::ofstream(root + "/tunnel.json", std::ios::trunc) << json::write(tunnel);
        EXPECT_EQ(simJson({"provider"})["pid"], peer->pid());
        return peer;
    }
    void TearDown() override
    {
        // The peer is gone by now; nothing is left for the reset to stop.
        std::error_code ignored;
        std::filesystem::remove(root + "/tunnel.json", ignored);
        SimulatedSystem::TearDown();
    }

    // read-log, its output to a file and its own peak memory from wait4. Forked, not spawned: a
    // spawned child shares the test's memory until it execs, and its peak would count the test's.
    Measured measuredReadLog()
    {
        Measured measured;
        measured.outPath = temporary + "/read-log.out";
        const std::string inPath = temporary + "/read-log.in";
        std::ofstream(inPath) << R"({"type":"tun"})";
        std::vector<std::string> argvStore = {bridgePath, "read-log"};
        std::vector<std::string> envStore;
        for (char** entry = environ; *entry; ++entry)
            if (std::strncmp(*entry, "NETEXT_SIM_ROOT=", 16) != 0) envStore.push_back(*entry);
        envStore.push_back("NETEXT_SIM_ROOT=" + root);
        std::vector<char*> argv, envp;
        for (auto& text : argvStore) argv.push_back(text.data());
        argv.push_back(nullptr);
        for (auto& text : envStore) envp.push_back(text.data());
        envp.push_back(nullptr);
        int in = ::open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
        int out = ::open(measured.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        auto started = Clock::now();
        pid_t pid = ::fork();
        if (pid == 0) {
            if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(127);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in);
        ::close(out);
        ::close(null);
        int status = 0;
        rusage usage{};
        if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid) {
            measured.elapsed = Clock::now() - started;
            measured.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            measured.peakKiB = usage.ru_maxrss;
        }
        return measured;
    }
};

// Nine bytes that announce 4 GiB, under a memory limit that 4 GiB exceeds: the bridge takes memory
// only for what arrived and still answers with its one line.
TEST_F(ProviderReply, AnnouncedLengthBeyondTheMemoryLimitStillGetsTheAnswerLine)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer reserves more address space than the limit allows";
#else
    auto peer = recordedPeer(std::uint64_t{1} << 32, 0);
    RunResult result = runProgram("/bin/sh", {"-c", "ulimit -v 1048576; exec \"$0\" read-log", bridgePath},
                                  R"({"type":"tun"})", environment(), 30s);
    expectOutput(result, notReturned, 1);
#endif
}

// A peer of the caller's that floods the channel: more than any reply may hold is refused when its
// length arrives, a reply that does not end is read no longer than the bridge waits, and the
// largest reply there may be comes back whole. Each within the bridge's 10 s bound, and with at
// most three times the largest reply in memory.
struct Flood {
    const char* name;
    std::uint64_t announced;
    std::uint64_t sent;
    std::chrono::milliseconds pause;
    bool returned;
};

void PrintTo(const Flood& flood, std::ostream* out) { *out << flood.name; }

class ProviderFlood : public ProviderReply, public ::testing::WithParamInterface<Flood> {};

TEST_P(ProviderFlood, StaysWithinTheBoundsOfTimeAndMemory)
{
    const Flood& flood = GetParam();
    auto peer = recordedPeer(flood.announced, flood.sent, flood.pause);
    Measured measured = measuredReadLog();
    EXPECT_LT(measured.elapsed, 10500ms);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer keeps freed memory and shadows all of it, so only a plain build shows the program's.
    EXPECT_LT(measured.peakKiB, static_cast<long>(3 * largestReply / 1024)) << "KiB at the peak";
#endif
    if (!flood.returned) {
        EXPECT_EQ(measured.exitCode, 1);
        const std::string answer = readFile(measured.outPath);
        EXPECT_TRUE(answer == notReturned + "\n") << answer.substr(0, 300);
        return;
    }
    EXPECT_EQ(measured.exitCode, 0);
    // Read back in pieces, so that the test's own memory stays small for the next bridge.
    const std::string head = R"({"command":"read-log","ok":true,"result":{"log":")";
    const std::string tail = R"("},"stage":"load-all-preferences"})"
                             "\n";
    std::ifstream answer(measured.outPath, std::ios::binary);
    std::string piece(head.size(), '\0');
    answer.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    EXPECT_EQ(piece, head);
    std::vector<char> block(mebibyte);
    std::uint64_t logBytes = 0;
    bool onlyX = true;
    for (std::uint64_t left = flood.sent; left > 0;) {
        auto step = static_cast<std::streamsize>(std::min<std::uint64_t>(left, block.size()));
        if (!answer.read(block.data(), step)) break;
        onlyX = onlyX && std::all_of(block.begin(), block.begin() + step, [](char c) { return c == 'x'; });
        logBytes += static_cast<std::uint64_t>(step);
        left -= static_cast<std::uint64_t>(step);
    }
    EXPECT_EQ(logBytes, flood.sent);
    EXPECT_TRUE(onlyX);
    piece.assign(tail.size() + 1, '\0');
    answer.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    EXPECT_EQ(piece.substr(0, static_cast<size_t>(answer.gcount())), tail);
}

INSTANTIATE_TEST_SUITE_P(Peers, ProviderFlood,
                         ::testing::Values(
                             // 2^60 bytes announced and a stream that never ends.
                             Flood{"AnnouncesMoreThanAnyReply", std::uint64_t{1} << 60, std::uint64_t{1} << 40, 0ms,
                                   false},
                             Flood{"AnnouncesOneByteMoreThanAnyReply", largestReply + 1, largestReply + 1, 0ms, false},
                             // Five mebibytes a second: the largest reply would take thirteen.
                             Flood{"SendsTheLargestReplyTooSlowly", largestReply, largestReply, 200ms, false},
                             Flood{"SendsTheLargestReply", largestReply, largestReply, 0ms, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace blackbox
