// The stand-in Packet Tunnel provider of the simulated system. The system starts it detached and
// hands it the start options and the provider configuration on its standard input (a private
// pipe). It reports its own state in the status file of the app group container, serves provider
// messages on the root's local socket, and ends on SIGTERM.

#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "build_settings.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/sim/atomic_file.h"
#include "platform/sim/launch_document.h"
#include "platform/sim/provider_channel.h"
#include "platform/sim/provider_status_path.h"
#include "platform/sim/sim_root.h"
#include "platform/sim/sim_state.h"
#include "platform/sim/state_unavailable.h"
#include "provider_logs.h"

namespace json = platform::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto connectDelay = std::chrono::milliseconds(300);
constexpr auto watchInterval = std::chrono::milliseconds(250);
constexpr int stopReasonUserInitiated = 1;

struct Launch {
    std::string root;
    std::int64_t launch = 0;
    std::string identifier;
    std::optional<std::int64_t> configRevision;
    size_t runtimeConfigLength = 0;
};

// What the system handed over on standard input; none when that is not a whole launch document.
std::optional<Launch> readLaunch()
{
    try {
        auto document = sim::LaunchDocument::read(platform::process::readStandardInputToEnd());
        // From the environment, which takes any bytes.
        Launch launch{sim::rootPath(), document.launch, document.identifier, std::nullopt, 0};
        if (auto runtimeConfig = document.options.find("runtimeConfig"); runtimeConfig != document.options.end())
            launch.runtimeConfigLength = runtimeConfig->second.size();
        if (document.providerConfiguration)
            if (auto revision = document.providerConfiguration->find("configRevision");
                revision != document.providerConfiguration->end())
                launch.configRevision = json::integralValue(revision->second);
        return launch;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void writeStatus(const Launch& launch, const std::string& state, const std::string& phase,
                 const json::Value& extra = json::Value::object())
{
    json::Value status = {{"state", state}, {"phase", phase}, {"updatedAt", platform::clock::now()}};
    if (launch.configRevision) status["configRevision"] = *launch.configRevision;
    for (const auto& [key, value] : extra.items()) status[key] = value;
    std::string path =
        sim::providerStatusPath(sim::groupContainerPath(launch.root, build_settings::appGroupIdentifier));
    try {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        sim::writeFileAtomically(path, json::write(status) + "\n");
    } catch (const std::exception& problem) {
        provider_logs::append("error", std::string("cannot write the status file: ") + problem.what());
    }
}

// Whether this launch is still the system's current provider; a reset or a newer start ends it.
bool stillCurrent(const Launch& launch)
{
    struct stat info;
    if (::stat(launch.root.c_str(), &info) != 0) return false;
    return sim::readRecord<sim::TunnelState>(launch.root).provider.launch == launch.launch;
}

void reportConnected(const Launch& launch)
{
    sim::LockedRoot locked(launch.root);
    sim::TunnelState& tunnel = locked.tunnel();
    if (tunnel.provider.launch != launch.launch || tunnel.provider.stopping) return;
    tunnel.connection(launch.identifier).status = sim::RawStatus::connected;
    locked.commit();
}

std::optional<std::string> takeFailStart(const Launch& launch)
{
    sim::LockedRoot locked(launch.root);
    auto text = locked.controls().takeFailStart();
    locked.commit();
    return text;
}

std::optional<std::string> answer(const std::string& message)
{
    json::Value request;
    try {
        request = json::read(message);
    } catch (const platform::SystemError&) {
        provider_logs::append("error", "provider message is not JSON");
        return std::nullopt;
    }
    // Anyone the socket admits may send anything; only two text members make a request.
    if (!request.is_object() || !request["action"].is_string() || !request["type"].is_string()) return std::nullopt;
    std::string action = request["action"].get<std::string>();
    std::string type = request["type"].get<std::string>();
    if (action == "read-log") return provider_logs::read(type);
    if (action == "clear-log") {
        if (!provider_logs::clear(type)) return std::nullopt;
        provider_logs::append("access", "cleared the " + type + " log");
        return std::string();
    }
    provider_logs::append("error", "unknown provider message action");
    return std::nullopt;
}

// Each peer on a thread of its own: one that stalls holds only its own exchange, for at most the
// channel's bound, never the messages of others or the stop.
void serve(int listener)
{
    int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    auto exchange = [client] {
        try {
            if (sim::channel::peerIsOwner(client))
                if (auto message = sim::channel::receiveFrame(client)) sim::channel::sendReply(client, answer(*message));
        } catch (...) {
            // Out of memory, say: the peer sees the exchange break off, which it reports.
        }
        ::close(client);
    };
    try {
        std::thread(exchange).detach();
    } catch (const std::system_error&) {
        ::close(client);
    }
}

// SIGTERM and SIGINT as a descriptor, so the loop waits for them beside the socket.
int stopSignals()
{
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGINT);
    sigprocmask(SIG_BLOCK, &handled, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    // All it makes is below the private root, whatever umask the caller had.
    ::umask(077);
    return ::signalfd(-1, &handled, SFD_CLOEXEC);
}

// Connects after the delay, serves messages, and ends on a stop signal or when it is no longer
// the current launch.
void runTunnel(const Launch& launch, int signals, int listener)
{
    auto connectAt = Clock::now() + connectDelay;
    auto nextWatch = Clock::now() + watchInterval;
    bool isConnected = false;
    for (;;) {
        auto now = Clock::now();
        if (!isConnected && now >= connectAt) {
            // The file first: once the system reports connected, the provider's account agrees.
            writeStatus(launch, "connected", "tunnel-up");
            try {
                reportConnected(launch);
            } catch (const std::exception&) {
            }
            provider_logs::append("tun", "the tunnel is up");
            isConnected = true;
        }
        if (now >= nextWatch) {
            if (!stillCurrent(launch)) return;
            nextWatch = now + watchInterval;
        }
        auto until = isConnected ? nextWatch : std::min(connectAt, nextWatch);
        int timeout = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count() + 1);
        pollfd watched[2] = {{signals, POLLIN, 0}, {listener, POLLIN, 0}};
        int ready = ::poll(watched, listener >= 0 ? 2 : 1, std::max(timeout, 0));
        if (ready <= 0) continue;
        if (watched[0].revents & POLLIN) {
            writeStatus(launch, "disconnected", "stopped", {{"lastStopReason", stopReasonUserInitiated}});
            provider_logs::append("tun", "the tunnel was stopped");
            return;
        }
        if (listener >= 0 && (watched[1].revents & POLLIN)) serve(listener);
    }
}

}  // namespace

int main()
{
    int signals = stopSignals();
    auto launch = readLaunch();
    if (!launch) return 2;
    provider_logs::setDirectory(launch->root + "/provider-logs");
    provider_logs::append("tun", "starting the tunnel for configuration " + launch->identifier +
                                     " (runtime configuration of " + std::to_string(launch->runtimeConfigLength) +
                                     " bytes)");
    writeStatus(*launch, "connecting", "starting");

    std::optional<std::string> failure;
    try {
        failure = takeFailStart(*launch);
    } catch (const std::exception&) {
    }
    if (failure) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        writeStatus(*launch, "error", "starting", {{"lastError", *failure}});
        provider_logs::append("error", "the tunnel failed to start: " + *failure);
        return 1;
    }

    int listener = sim::channel::listenInRoot(launch->root);
    if (listener < 0) provider_logs::append("error", "cannot listen for provider messages");
    runTunnel(*launch, signals, listener);
    if (listener >= 0 && stillCurrent(*launch)) sim::channel::removeSocket(launch->root);
    // Not through the static destructors: a peer's thread may still be in its exchange.
    platform::process::exit(0);
}
