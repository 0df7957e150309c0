// The stand-in Packet Tunnel provider of the simulated system. The system starts it detached and
// hands it the start options and the provider configuration on its standard input (a private
// pipe). It reports its own state in the status file of the app group container, serves provider
// messages on the root's local socket, and ends on SIGTERM.

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "build_settings.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/sim/host/directory_tree.h"
#include "platform/sim/host/provider_channel.h"
#include "platform/sim/host/provider_launch.h"
#include "platform/sim/state/atomic_file.h"
#include "platform/sim/state/launch_document.h"
#include "platform/sim/state/provider_status_path.h"
#include "platform/sim/state/state_unavailable.h"
#include "platform/sim/state/transaction.h"
#include "provider_logs.h"

namespace json = platform::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto watchInterval = std::chrono::milliseconds(250);
constexpr int stopReasonUserInitiated = 1;

struct Launch {
    sim::Root root;
    std::int64_t launch = 0;
    std::string identifier;
    std::optional<std::int64_t> configRevision;
    size_t runtimeConfigLength = 0;
};

// What the system handed over: the root as descriptor 3 and the launch document on standard
// input. None, with the reason on standard error, when that is not what it got.
std::optional<Launch> readLaunch()
{
    std::string problem;
    try {
        auto document = sim::LaunchDocument::read(platform::process::readStandardInputToEnd());
        // The path only names the root in messages; everything is reached through the descriptor.
        Launch launch{sim::adoptRoot(sim::providerRootDescriptor, sim::rootPath()), document.launch,
                      document.identifier, std::nullopt, 0};
        if (auto runtimeConfig = document.options.find("runtimeConfig"); runtimeConfig != document.options.end())
            launch.runtimeConfigLength = runtimeConfig->second.size();
        if (document.providerConfiguration)
            if (auto revision = document.providerConfiguration->find("configRevision");
                revision != document.providerConfiguration->end())
                launch.configRevision = json::integralValue(revision->second);
        return launch;
    } catch (const platform::SystemError& error) {
        problem = error.description;
    } catch (const sim::StateUnavailable& error) {
        problem = error.what();
    } catch (const std::exception&) {
        // Never what it holds: the document carries the start options.
        problem = "the launch document is not one the system writes";
    }
    platform::process::writeStandardError("velmoray-packet-tunnel: cannot start: " + problem + "\n");
    return std::nullopt;
}

// Why a write failed, in the system's words only: never a path, which holds the caller's root.
std::string reason(const std::system_error& problem) { return ": " + problem.code().message(); }

// Only under the root's lock, which every writer in the container holds too: so what killed
// writers left there can be swept first.
void writeStatus(const Launch& launch, const std::string& state, const std::string& phase, const json::Value& extra)
{
    json::Value status = {{"state", state}, {"phase", phase}, {"updatedAt", platform::clock::now()}};
    if (launch.configRevision) status["configRevision"] = *launch.configRevision;
    for (const auto& [key, value] : extra.items()) status[key] = value;
    const std::string directory =
        sim::names::groupContainer(build_settings::appGroupIdentifier) + "/" + sim::providerStatusDirectory();
    sim::Descriptor made = sim::makeDirectories(launch.root.fd(), directory, 0700, launch.root.shown());
    sim::removeStaleTemporaries(made.get(), {sim::providerStatusFile});
    sim::writeFileAtomically(made.get(), sim::providerStatusFile, json::write(status) + "\n",
                             launch.root.shown(directory));
}

// Whether this launch is still the system's current provider; a reset or a newer start ends it,
// and so does a root that is gone.
bool stillCurrent(const Launch& launch)
{
    struct stat info;
    if (::fstat(launch.root.fd(), &info) != 0 || info.st_nlink == 0) return false;
    return sim::readRecord<sim::TunnelState>(launch.root).provider.launch == launch.launch;
}

constexpr int reportAttempts = 3;
constexpr auto reportRetryPause = std::chrono::milliseconds(100);

// A report that failed, and why in the system's words only: never a path, which holds the
// caller's root.
struct ReportFailed {
    std::string reason;
};

// Throws ReportFailed; nothing of a failed report is committed.
bool reportOnce(const Launch& launch, const std::string& state, const std::string& phase, const json::Value& extra,
                bool tunnelUp)
{
    std::string cause;
    auto reported = sim::transact(launch.root, sim::Wait::bounded, [&](sim::State& locked) {
        try {
            sim::TunnelState& tunnel = locked.tunnel();
            if (tunnel.provider.launch != launch.launch) return false;
            // The file first: once the system reports connected, the provider's account agrees.
            writeStatus(launch, state, phase, extra);
            if (tunnelUp && !tunnel.provider.stopping)
                tunnel.connection(launch.identifier).status = sim::RawStatus::connected;
            locked.commit();
            return true;
        } catch (const std::system_error& problem) {
            cause = reason(problem);
            throw;
        }
    });
    if (!reported.ok()) throw ReportFailed{cause};
    return reported.value();
}

// Reports a state in the status file and, once the tunnel is up, to the system. A full disk or a
// busy store may pass, so a failed report is tried again a few times before it throws. False when
// this launch is no longer the current one, which then writes nothing.
bool report(const Launch& launch, const std::string& state, const std::string& phase,
            const json::Value& extra = json::Value::object(), bool tunnelUp = false)
{
    for (int attempt = 1;; ++attempt) {
        try {
            return reportOnce(launch, state, phase, extra, tunnelUp);
        } catch (const ReportFailed&) {
            if (attempt == reportAttempts) throw;
            std::this_thread::sleep_for(reportRetryPause);
        }
    }
}

// A provider that cannot go on stops the tunnel and tells the system why, so that the connection
// falls back to disconnected with that cause instead of waiting for a report that never comes.
void giveUp(const Launch& launch, const std::string& cause, const std::string& lastError)
{
    // When even this fails, the system finds the process gone, and says so.
    sim::transact(launch.root, sim::Wait::bounded, [&](sim::State& locked) {
        if (locked.tunnel().provider.launch != launch.launch) return;
        try {
            writeStatus(launch, "error", "starting", {{"lastError", lastError}});
        } catch (const std::system_error& problem) {
            provider_logs::append("error", "cannot write the status file" + reason(problem));
        }
        locked.tunnel().providerEnded(launch.launch, sim::pluginFailedError(cause));
    });
}

void cannotReport(const Launch& launch, const ReportFailed& problem)
{
    provider_logs::append("error", "cannot report the tunnel state" + problem.reason);
    giveUp(launch, "The Packet Tunnel provider could not report its state" + problem.reason + ".",
           "cannot report the tunnel state" + problem.reason);
}

struct StartControls {
    std::optional<std::string> failStart;
    std::chrono::milliseconds connectDelay{sim::Controls::defaultConnectDelayMs};
};

// What netext-sim set for this start, the fail-start text consumed; the defaults when they cannot
// be read.
StartControls takeStartControls(const Launch& launch)
{
    auto taken = sim::transact(launch.root, sim::Wait::bounded, [](sim::State& locked) {
        sim::Controls& controls = locked.controls();
        return StartControls{controls.takeFailStart(), std::chrono::milliseconds(controls.connectDelayMs)};
    });
    if (taken.ok()) return taken.value();
    provider_logs::append("error", "cannot read the start controls");
    return {};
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
        // Logged nowhere: every log reads back empty after its own clear.
        if (!provider_logs::clear(type)) return std::nullopt;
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
                if (auto message = sim::channel::receiveFrame(client))
                    sim::channel::sendReply(client, answer(*message));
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
void runTunnel(const Launch& launch, std::chrono::milliseconds connectDelay, int signals, int listener)
{
    auto connectAt = Clock::now() + connectDelay;
    auto nextWatch = Clock::now() + watchInterval;
    bool isConnected = false;
    for (;;) {
        auto now = Clock::now();
        if (!isConnected && now >= connectAt) {
            try {
                if (!report(launch, "connected", "tunnel-up", json::Value::object(), true)) return;
            } catch (const ReportFailed& problem) {
                cannotReport(launch, problem);
                return;
            }
            provider_logs::append("tun", "the tunnel is up");
            isConnected = true;
        }
        if (now >= nextWatch) {
            if (!stillCurrent(launch)) return;
            nextWatch = now + watchInterval;
        }
        auto until = isConnected ? nextWatch : std::min(connectAt, nextWatch);
        int timeout =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count() + 1);
        pollfd watched[2] = {{signals, POLLIN, 0}, {listener, POLLIN, 0}};
        int ready = ::poll(watched, listener >= 0 ? 2 : 1, std::max(timeout, 0));
        if (ready <= 0) continue;
        if (watched[0].revents & POLLIN) {
            try {
                report(launch, "disconnected", "stopped", {{"lastStopReason", stopReasonUserInitiated}});
            } catch (const ReportFailed& problem) {
                // Stopping all the same: the system sees the process end, as it was asked.
                provider_logs::append("error", "cannot write the status file" + problem.reason);
            }
            provider_logs::append("tun", "the tunnel was stopped");
            return;
        }
        if (listener >= 0 && (watched[1].revents & POLLIN)) serve(listener);
    }
}

// What it is handed holds the runtime configuration and its secrets: no core file of it, and no
// other process of the user reading its memory.
void keepMemoryPrivate()
{
    const struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace

int main()
{
    keepMemoryPrivate();
    int signals = stopSignals();
    auto launch = readLaunch();
    if (!launch) return 1;
    provider_logs::setDirectory(launch->root.fd(), sim::names::providerLogs);
    provider_logs::append("tun", "starting the tunnel for configuration " + launch->identifier +
                                     " (runtime configuration of " + std::to_string(launch->runtimeConfigLength) +
                                     " bytes)");
    try {
        if (!report(*launch, "connecting", "starting")) return 0;
    } catch (const ReportFailed& problem) {
        cannotReport(*launch, problem);
        return 1;
    }

    StartControls controls = takeStartControls(*launch);
    if (auto& failure = controls.failStart) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        provider_logs::append("error", "the tunnel failed to start: " + *failure);
        giveUp(*launch, "The Packet Tunnel provider could not start the tunnel.", *failure);
        return 1;
    }

    int listener = sim::channel::listenIn(launch->root.fd(), sim::names::providerSocket);
    if (listener < 0) provider_logs::append("error", "cannot listen for provider messages");
    runTunnel(*launch, controls.connectDelay, signals, listener);
    if (listener >= 0 && stillCurrent(*launch))
        sim::channel::removeSocket(launch->root.fd(), sim::names::providerSocket);
    // Not through the static destructors: a peer's thread may still be in its exchange.
    platform::process::exit(0);
}
