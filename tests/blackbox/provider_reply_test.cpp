// What the bridge does with a provider answer that announces more than it sends.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "harness.h"

namespace blackbox {

namespace {

// Stands in for the provider on its socket: takes one message and answers with these bytes.
class FakeProvider {
public:
    FakeProvider(const std::string& socketPath, std::string answer) : answer_(std::move(answer))
    {
        ::unlink(socketPath.c_str());
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0)
            throw std::runtime_error("cannot listen on " + socketPath);
        server_ = std::thread([this] {
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            char message[256];
            ssize_t got = ::recv(client, message, sizeof message, 0);
            (void)got;
            ssize_t sent = ::send(client, answer_.data(), answer_.size(), MSG_NOSIGNAL);
            (void)sent;
            ::close(client);
        });
    }
    ~FakeProvider()
    {
        ::shutdown(listener_, SHUT_RDWR);
        server_.join();
        ::close(listener_);
    }

private:
    std::string answer_;
    int listener_ = -1;
    std::thread server_;
};

}  // namespace

class ProviderReply : public SimulatedSystem {};

// Nine bytes that announce 4 GiB, under a memory limit that 4 GiB exceeds: the bridge takes memory
// only for what arrived and still answers with its one line.
TEST_F(ProviderReply, AnnouncedLengthBeyondTheMemoryLimitStillGetsTheAnswerLine)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer reserves more address space than the limit allows";
#else
    installProfile();
    ASSERT_EQ(bridge({"start"}, R"({"runtimeConfig":{"server":"vpn.example"}})").exitCode, 0);
    std::string announced = "\x01";
    for (int i = 0; i < 8; ++i) announced += static_cast<char>((std::uint64_t{1} << 32) >> (8 * i));
    FakeProvider fake(root + "/provider.sock", announced);
    RunResult result = runProgram("/bin/sh", {"-c", "ulimit -v 1048576; exec \"$0\" read-log", bridgePath},
                                  R"({"type":"tun"})", environment(), 30s);
    expectOutput(result,
                 R"({"error":"Packet Tunnel did not return its log","ok":false,"stage":"load-all-preferences"})", 1);
#endif
}

}  // namespace blackbox
