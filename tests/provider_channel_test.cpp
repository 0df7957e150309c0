// The channel between the simulated system and the provider: frames and replies as they travel
// over a socket, whatever the peer sends.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/sim/host/provider_channel.h"
#include "platform/write_all.h"

namespace {

using namespace std::chrono_literals;

// Far beyond what any of these exchanges takes: only a hang would reach it.
std::chrono::steady_clock::time_point later() { return std::chrono::steady_clock::now() + 30s; }

std::string header(std::uint64_t length)
{
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(length >> (8 * i));
    return bytes;
}

class Channel : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0); }
    void TearDown() override
    {
        if (writer.joinable()) writer.join();
        ::close(ends[0]);
        if (ends[1] >= 0) ::close(ends[1]);
    }
    // The peer's bytes, sent from a thread of their own (more than the socket buffer holds), then
    // the peer's end closed.
    void peerSends(std::string bytes, std::chrono::milliseconds pauseAfter = 0ms, size_t pauseAt = 0)
    {
        writer = std::thread([this, bytes = std::move(bytes), pauseAfter, pauseAt] {
            auto deadline = std::chrono::steady_clock::now() + 30s;
            std::string_view rest(bytes);
            if (pauseAt > 0) {
                platform::io::sendAll(ends[1], rest.substr(0, pauseAt), deadline);
                std::this_thread::sleep_for(pauseAfter);
                rest.remove_prefix(pauseAt);
            }
            platform::io::sendAll(ends[1], rest, deadline);
            ::close(ends[1]);
            ends[1] = -1;
        });
    }

    int ends[2] = {-1, -1};
    std::thread writer;
};

TEST_F(Channel, FramesOfAnySizeGoThroughWhole)
{
    for (size_t size :
         {size_t{0}, size_t{1}, size_t{65536}, size_t{65537}, size_t{3} << 20, size_t{sim::channel::largestFrame}}) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        std::string sent(size, '\0');
        for (size_t i = 0; i < size; ++i) sent[i] = static_cast<char>(i * 7);
        std::thread sender([&] { EXPECT_TRUE(sim::channel::sendReply(pair[1], sent)); });
        std::optional<std::string> received = sim::channel::receiveReply(pair[0], later());
        sender.join();
        ASSERT_TRUE(received) << size;
        EXPECT_EQ(*received, sent) << size;
        ::close(pair[0]);
        ::close(pair[1]);
    }
}

TEST_F(Channel, RepliesAreOnlyWhatTheFramingSays)
{
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"", std::nullopt},
        {std::string(1, '\0'), std::nullopt},
        {std::string("\x02") + header(2) + "ok", std::nullopt},
        {std::string("\x01") + header(2) + "ok", "ok"},
        {std::string("\x01") + header(0), ""},
        {std::string("\x01") + header(2) + "ok and more", "ok"},
        {std::string("\x01") + header(5) + "ok", std::nullopt},
        {std::string("\x01") + header(2).substr(0, 5), std::nullopt},
        // Longer than any reply may be: refused on its length, though its bytes would follow.
        {std::string("\x01") + header(sim::channel::largestFrame + 1) + "ok", std::nullopt},
        {std::string("\x01") + header(std::uint64_t{1} << 60) + "ok", std::nullopt},
    };
    for (const auto& [wire, expected] : cases) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        ASSERT_TRUE(platform::io::sendAll(pair[1], wire, std::chrono::steady_clock::now() + 1s));
        ::shutdown(pair[1], SHUT_WR);
        EXPECT_EQ(sim::channel::receiveReply(pair[0], later()), expected) << testing::PrintToString(wire);
        ::close(pair[0]);
        ::close(pair[1]);
    }
}

// Nine bytes that announce the largest frame, and a few of its bytes: the reader must not take the
// memory before the bytes come.
TEST_F(Channel, AnnouncedLengthTakesNoMemory)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer reserves more address space than the limit allows";
#else
    std::string wire = std::string("\x01") + header(sim::channel::largestFrame) + "partial";
    ASSERT_TRUE(platform::io::sendAll(ends[1], wire, std::chrono::steady_clock::now() + 1s));
    ::shutdown(ends[1], SHUT_WR);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit limit{512u << 20, 512u << 20};
        rlimit resident{16u << 20, 16u << 20};
        ::setrlimit(RLIMIT_DATA, &resident);
        ::setrlimit(RLIMIT_AS, &limit);
        try {
            ::_exit(sim::channel::receiveReply(ends[0], later()) ? 1 : 0);
        } catch (...) {
            ::_exit(2);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a reply came out of a cut frame; 2: the allocation failed";
#endif
}

// A frame that pauses longer than a per-frame cut-off of 5 s still arrives, within the bound of
// the bridge's reply (10 s), the channel's only limit.
TEST_F(Channel, SlowFrameWithinTheReplyBoundArrives)
{
    std::string body(1000, 'x');
    peerSends(header(body.size()) + body, 6s, 8 + 500);
    std::optional<std::string> received = sim::channel::receiveFrame(ends[0]);
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, body);
}

// A peer that answers the largest frame and then streams it slowly, and one that never answers:
// the system's side stops reading at its deadline, and shuts the socket so that the peer stops too.
TEST_F(Channel, AnExchangeEndsAtItsDeadlineAndShutsTheSocket)
{
    for (bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "streaming" : "silent");
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        std::atomic<bool> stoppedByTheShutdown = false;
        std::thread peer([&] {
            char message[64];
            if (::recv(pair[1], message, sizeof message, 0) <= 0) return;
            const std::string opening = std::string("\x01") + header(sim::channel::largestFrame);
            if (answers && ::send(pair[1], opening.data(), opening.size(), MSG_NOSIGNAL) < 0) return;
            const std::string chunk(1024, 'x');
            // Bounded, so that a side that never stops cannot hold the test.
            for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
                pollfd watched{pair[1], POLLIN, 0};
                bool ended = ::poll(&watched, 1, 0) == 1 && (watched.revents & (POLLHUP | POLLIN));
                if (answers && !ended && ::send(pair[1], chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
                    ended = errno != EAGAIN;
                if (ended) {
                    stoppedByTheShutdown = true;
                    return;
                }
                std::this_thread::sleep_for(20ms);
            }
        });
        auto started = std::chrono::steady_clock::now();
        std::optional<std::string> reply = sim::channel::exchange(pair[0], R"({"action":"read-log"})", started + 500ms);
        auto took = std::chrono::steady_clock::now() - started;
        peer.join();
        EXPECT_FALSE(reply);
        EXPECT_GE(took, 500ms);
        EXPECT_TRUE(stoppedByTheShutdown) << "the peer went on after the exchange ended";
        ::close(pair[0]);
        ::close(pair[1]);
    }
}

}  // namespace
