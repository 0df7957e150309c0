#include "platform/network_extension.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>

#include "platform/sim/host/descriptor.h"
#include "platform/sim/host/provider_channel.h"
#include "platform/sim/host/provider_launch.h"
#include "platform/sim/host/system_thread.h"
#include "platform/sim/manager_backing.h"
#include "platform/sim/state/launch_document.h"
#include "platform/sim/state/provider_messages.h"
#include "platform/sim/state/transaction.h"
#include "platform/sim/system_work.h"
#include "platform/utf8.h"

namespace platform::ne {

namespace {

using sim::RawStatus;
using sim::Wait;

// A new start replaces whatever provider still runs.
void replaceRunningProvider(sim::ProviderRecord& provider)
{
    if (!provider.running()) return;
    ::kill(static_cast<pid_t>(*provider.pid), SIGKILL);
    provider.forgetProcess();
}

// Launches the provider of the activated extension, or records why the start fell back to
// disconnected. The launched provider still waits for its launch document.
std::optional<sim::LaunchedProvider> launchProvider(sim::State& state, sim::ConnectionRecord& record,
                                                    const std::string& extensionIdentifier)
{
    record.status = RawStatus::connecting;
    const sim::ActivatedExtension* extension = state.extensions().find(extensionIdentifier);
    if (!extension) {
        record.disconnect(
            sim::pluginFailedError("No activated system extension provides " + extensionIdentifier + "."));
        return std::nullopt;
    }
    std::optional<sim::LaunchedProvider> launched;
    if (auto copy = sim::activatedRelativePath(state.root(), *extension))
        launched = sim::launchDetached(state.root().fd(), state.root().path(),
                                       *copy + "/Contents/MacOS/" + extensionIdentifier);
    if (!launched) record.disconnect(sim::pluginFailedError("The Packet Tunnel provider could not be launched."));
    return launched;
}

// A start or a stop that the system took on cannot show in the state before it has the lock, so
// this process keeps what became of it: while it waits, a start reads as connecting and a stop as
// disconnecting; a failure is the connection's last disconnect error.
enum class Kind { start, stop };

struct Pending {
    std::uint64_t ticket = 0;
    Kind kind = Kind::start;
    std::optional<SystemError> failure;
};

struct PendingRequests {
    std::mutex mutex;
    std::uint64_t lastTicket = 0;
    std::map<std::string, Pending> byIdentifier;
};

// Never destroyed: a system thread may still finish its request while the process exits.
PendingRequests& pendingRequests()
{
    static auto* requests = new PendingRequests;
    return *requests;
}

std::optional<Pending> pending(const std::string& identifier)
{
    PendingRequests& requests = pendingRequests();
    std::lock_guard guard(requests.mutex);
    auto found = requests.byIdentifier.find(identifier);
    if (found == requests.byIdentifier.end()) return std::nullopt;
    return found->second;
}

std::uint64_t hold(const std::string& identifier, Kind kind, std::optional<SystemError> failure = std::nullopt)
{
    PendingRequests& requests = pendingRequests();
    std::lock_guard guard(requests.mutex);
    requests.byIdentifier[identifier] = {++requests.lastTicket, kind, std::move(failure)};
    return requests.lastTicket;
}

// Once the state shows the request, it speaks for it; a failure it could not take is kept here.
// A later request of this process has replaced the entry already.
void settle(const std::string& identifier, std::uint64_t ticket, std::optional<SystemError> failure)
{
    PendingRequests& requests = pendingRequests();
    std::lock_guard guard(requests.mutex);
    auto found = requests.byIdentifier.find(identifier);
    if (found == requests.byIdentifier.end() || found->second.ticket != ticket) return;
    if (failure)
        found->second.failure = std::move(failure);
    else
        requests.byIdentifier.erase(found);
}

void forgetPending(const std::string& identifier)
{
    PendingRequests& requests = pendingRequests();
    std::lock_guard guard(requests.mutex);
    requests.byIdentifier.erase(identifier);
}

bool scriptedIn(const sim::TunnelState& tunnel, const std::string& identifier)
{
    const sim::ConnectionRecord* record = tunnel.find(identifier);
    return record && record->scripted();
}

// What a start needs of its manager, copied: a start taken on outlives the call.
struct StartRequest {
    std::string identifier;
    std::map<std::string, std::string> options;
    bool enabled = false;
    std::string extensionIdentifier;
    std::optional<json::Object> providerConfiguration;
};

// What a start decided under the lock: its refusal, or the provider it launched (if any) and the
// document to hand it once the lock is free.
struct StartDecision {
    bool refused = false;
    // The refusal's error; none when the system gave none.
    std::optional<SystemError> refusal;
    std::optional<sim::LaunchedProvider> launched;
    std::string document;
};

// A start taken on has no caller left to refuse: its refusal is the connection's fall-back to
// disconnected, with the refusal as the last disconnect error.
StartDecision decideStart(sim::State& state, const StartRequest& request, bool takenOn)
{
    sim::ConnectionRecord& record = state.tunnel().connection(request.identifier);
    // Every request is recorded, the refused ones too.
    record.recordStart(request.options);
    auto refuse = [&](SystemError refusal) {
        // A fault without a domain stands for a refusal that comes with no error object.
        std::optional<SystemError> error;
        if (!refusal.domain.empty()) error = std::move(refusal);
        if (takenOn) record.disconnect(error);
        return StartDecision{true, std::move(error), std::nullopt, {}};
    };
    if (auto fault = state.takeFault(sim::FaultOperation::startTunnel)) return refuse(std::move(*fault));
    if (record.scripted()) return {};
    if (!request.enabled) return refuse(sim::vpnError(2));
    state.reconcileProvider();
    sim::ProviderRecord& provider = state.tunnel().provider;
    replaceRunningProvider(provider);
    StartDecision decision;
    decision.launched =
        launchProvider(state, state.tunnel().connection(request.identifier), request.extensionIdentifier);
    if (!decision.launched) return decision;
    try {
        sim::LaunchDocument document{provider.launched(decision.launched->pid, decision.launched->startTime,
                                                       request.identifier),
                                     request.identifier, request.options, request.providerConfiguration};
        decision.document = document.write();
        // Written before the provider is told anything: a launch that cannot be recorded must not
        // wait for its document for good.
        state.commit();
    } catch (...) {
        ::kill(static_cast<pid_t>(decision.launched->pid), SIGKILL);
        ::close(decision.launched->input);
        throw;
    }
    return decision;
}

// Outside the lock, since the provider reads its pipe to the end before it takes the lock.
std::optional<SystemError> handOver(StartDecision& decision)
{
    if (decision.refused || !decision.launched) return decision.refusal;
    sim::LaunchedProvider& launched = *decision.launched;
    if (sim::sendLaunchDocument(launched, decision.document)) return std::nullopt;
    // A provider without its whole launch document cannot start: this call reports it.
    ::kill(static_cast<pid_t>(launched.pid), SIGKILL);
    SystemError error = sim::pluginFailedError("The Packet Tunnel provider could not be handed its start options.");
    // Else the next status read finds the provider gone, and says so.
    sim::transact(Wait::bounded, [&](sim::State& state) {
        sim::TunnelState& tunnel = state.tunnel();
        if (tunnel.provider.running() && *tunnel.provider.pid == launched.pid)
            tunnel.providerEnded(tunnel.provider.launch, error);
    });
    return error;
}

void stopHolding(sim::State& state, const std::string& identifier)
{
    sim::TunnelState& tunnel = state.tunnel();
    sim::ConnectionRecord& record = tunnel.connection(identifier);
    ++record.stopCalls;
    if (record.scripted()) return;
    tunnel.reconcileProvider();
    sim::ProviderRecord& provider = tunnel.provider;
    sim::ConnectionRecord& stopped = tunnel.connection(identifier);
    if (provider.running() && provider.identifier == identifier) {
        provider.stopping = true;
        stopped.status = RawStatus::disconnecting;
        ::kill(static_cast<pid_t>(*provider.pid), SIGTERM);
    } else if (stopped.status != RawStatus::disconnected) {
        stopped.disconnect(std::nullopt);
    }
}

// What a message to the provider is answered from, decided under the lock.
struct Exchange {
    std::optional<sim::Root> root;
    sim::ProviderReply mode = sim::ProviderReply::live;
    std::optional<std::string> scripted;
    std::int64_t providerPid = -1;
    // When the caller stops waiting for the reply: the bound of the bridge, from its call.
    std::chrono::steady_clock::time_point deadline;
};

struct Prepared {
    bool sent = false;
    // Why not, when the system gives an error; a fault with no domain is a refusal without one.
    std::optional<SystemError> refusal;
    Exchange exchange;
};

Prepared prepareExchange(sim::State& state, const std::string& message, std::chrono::steady_clock::time_point deadline)
{
    Prepared prepared;
    prepared.exchange.root = state.root();
    prepared.exchange.deadline = deadline;
    if (auto fault = state.takeFault(sim::FaultOperation::sendProviderMessage)) {
        prepared.refusal = std::move(fault);
        return prepared;
    }
    Exchange& exchange = prepared.exchange;
    exchange.mode = state.controls().providerReply;
    if (exchange.mode == sim::ProviderReply::live) {
        state.reconcileProvider();
        if (!state.tunnel().provider.running()) {
            prepared.refusal = sim::vpnError(3);
            return prepared;
        }
        exchange.providerPid = *state.tunnel().provider.pid;
    } else if (exchange.mode == sim::ProviderReply::file) {
        exchange.scripted = sim::readFileBelow(state.root().fd(), sim::names::providerReply).value_or("");
    }
    sim::recordProviderMessage(state.root(), utf8::decodeLossy(message));
    prepared.sent = true;
    return prepared;
}

// On a system thread; a silent provider never answers, and its handler is dropped.
void answerExchange(const Exchange& exchange, const std::string& message, const Connection::ResponseHandler& handler)
{
    if (exchange.mode == sim::ProviderReply::silent) return;
    if (exchange.mode != sim::ProviderReply::live) return handler(exchange.scripted);
    std::optional<std::string> reply;
    try {
        sim::Descriptor peer(
            sim::channel::connectToProvider(exchange.root->fd(), sim::names::providerSocket, exchange.providerPid));
        if (peer) reply = sim::channel::exchange(peer.get(), message, exchange.deadline);
    } catch (const std::exception&) {
        // A reply too large to hold: the caller gets its answer all the same, as no reply.
        reply.reset();
    }
    handler(std::move(reply));
}

void answerLater(Exchange exchange, std::string message, Connection::ResponseHandler handler)
{
    if (exchange.mode == sim::ProviderReply::silent) return;
    sim::onSystemThread([exchange = std::move(exchange), message = std::move(message), handler = std::move(handler)] {
        answerExchange(exchange, message, handler);
    });
}

// A refusal of the message that the readable state shows already, so that the call gives it
// itself while the lock is busy: the fault that fires next, or no provider to answer.
std::optional<std::optional<SystemError>> visibleRefusal(const sim::Root& root)
{
    sim::Faults faults = sim::readRecord<sim::Faults>(root);
    if (auto fault = faults.armed.find(sim::FaultOperation::sendProviderMessage);
        fault != faults.armed.end() && fault->second.after == 0) {
        std::optional<SystemError> error;
        if (!fault->second.error.domain.empty()) error = fault->second.error;
        return error;
    }
    if (sim::readRecord<sim::Controls>(root).providerReply != sim::ProviderReply::live) return std::nullopt;
    sim::TunnelState tunnel = sim::readRecord<sim::TunnelState>(root);
    tunnel.reconcileProvider();
    if (!tunnel.provider.running()) return std::optional<SystemError>(sim::vpnError(3));
    return std::nullopt;
}

}  // namespace

Connection::Connection(std::shared_ptr<ManagerBacking> backing) : backing_(std::move(backing)) {}

int Connection::status()
{
    if (!backing_->identifier) return static_cast<int>(RawStatus::invalid);
    const std::string& identifier = *backing_->identifier;
    // A saved configuration is never invalid: whatever cannot be read or written, it reads as the
    // state that can be read shows it, and without any state as never started.
    sim::TunnelState seen;
    try {
        // The usual read changes nothing and so takes no lock.
        auto root = sim::existingRoot();
        if (root) seen = sim::readTunnelFor(*root, identifier);
        if (auto request = pending(identifier); request && !scriptedIn(seen, identifier)) {
            if (!request->failure)
                return static_cast<int>(request->kind == Kind::start ? RawStatus::connecting
                                                                     : RawStatus::disconnecting);
            if (request->kind == Kind::start) return static_cast<int>(RawStatus::disconnected);
        }
        if (!root) return seen.statusWithoutWriting(identifier);
        if (auto settled = seen.settledStatus(identifier)) return *settled;
        // A busy lock reads as the readable state shows it, consuming no scripted value.
        auto read = sim::transact(*root, Wait::tryOnly, [&](sim::State& state) {
            sim::TunnelState& tunnel = state.tunnel();
            if (scriptedIn(tunnel, identifier)) return tunnel.connection(identifier).stepScript();
            tunnel.reconcileProvider();
            const auto* record = tunnel.find(identifier);
            return static_cast<int>(record ? record->status : RawStatus::disconnected);
        });
        if (read.ok()) return read.value();
    } catch (...) {
        return seen.statusWithoutWriting(identifier);
    }
    return seen.statusWithoutWriting(identifier);
}

bool Connection::startVPNTunnel(const std::map<std::string, std::string>& options, std::optional<SystemError>& error)
{
    if (!backing_->identifier) {
        error = sim::vpnError(1);
        return false;
    }
    const TunnelProviderManager& manager = *backing_->manager;
    const auto& protocol = manager.properties().protocolConfiguration;
    StartRequest request{*backing_->identifier, options, manager.properties().enabled,
                         protocol ? protocol->providerBundleIdentifier.value_or("") : "",
                         protocol ? protocol->providerConfiguration : std::nullopt};
    forgetPending(request.identifier);
    auto decided = sim::transact(Wait::tryOnly, [&](sim::State& state) { return decideStart(state, request, false); });
    if (decided.ok()) {
        if (decided.value().refused) {
            error = decided.value().refusal;
            return false;
        }
        error = handOver(decided.value());
        return !error;
    }
    if (!decided.busy()) {
        error = decided.error();
        return false;
    }
    // What needs no lock is refused at once; a scripted connection starts whatever its
    // configuration says, as with the lock.
    bool scripted = false;
    try {
        if (auto root = sim::existingRoot())
            scripted = scriptedIn(sim::readTunnelFor(*root, request.identifier), request.identifier);
    } catch (...) {
        error = sim::currentFailure();
        return false;
    }
    if (!request.enabled && !scripted) {
        error = sim::vpnError(2);
        return false;
    }
    const std::string identifier = request.identifier;
    const std::uint64_t ticket = hold(identifier, Kind::start);
    sim::takeOn(
        [request = std::move(request), ticket]() -> std::optional<SystemError> {
            auto late =
                sim::transact(Wait::bounded, [&](sim::State& state) { return decideStart(state, request, true); });
            if (!late.ok()) return late.error();
            auto failure = handOver(late.value());
            if (!failure) settle(request.identifier, ticket, std::nullopt);
            return failure;
        },
        [identifier, ticket](const SystemError& failure) { settle(identifier, ticket, failure); });
    return true;
}

void Connection::stopVPNTunnel()
{
    if (!backing_->identifier) return;
    const std::string identifier = *backing_->identifier;
    forgetPending(identifier);
    auto stopped = sim::transact(Wait::tryOnly, [&](sim::State& state) { stopHolding(state, identifier); });
    if (stopped.ok()) return;
    if (!stopped.busy()) {
        // The call has no error of its own: the failure is the connection's last disconnect error.
        hold(identifier, Kind::stop, stopped.error());
        return;
    }
    const std::uint64_t ticket = hold(identifier, Kind::stop);
    sim::takeOn(
        [identifier, ticket]() -> std::optional<SystemError> {
            auto late = sim::transact(Wait::bounded, [&](sim::State& state) { stopHolding(state, identifier); });
            if (!late.ok()) return late.error();
            settle(identifier, ticket, std::nullopt);
            return std::nullopt;
        },
        [identifier, ticket](const SystemError& failure) { settle(identifier, ticket, failure); });
}

void Connection::fetchLastDisconnectError(DisconnectErrorHandler handler)
{
    auto backing = backing_;
    sim::onSystemThread([handler = std::move(handler), backing] {
        std::optional<SystemError> error;
        if (backing->identifier) {
            const std::string& identifier = *backing->identifier;
            sim::TunnelState seen;
            try {
                if (auto request = pending(identifier); request && request->failure) {
                    error = std::move(request->failure);
                } else if (auto root = sim::existingRoot()) {
                    seen = sim::readTunnelFor(*root, identifier);
                    auto read = sim::transact(*root, Wait::bounded, [&](sim::State& state) {
                        state.reconcileProvider();
                        const auto* record = state.tunnel().find(identifier);
                        return record ? record->disconnectError : std::nullopt;
                    });
                    error = read.ok() ? read.value() : seen.disconnectErrorWithoutWriting(identifier);
                }
            } catch (...) {
                error = seen.disconnectErrorWithoutWriting(identifier);
            }
        }
        handler(std::move(error));
    });
}

bool Connection::isTunnelProviderSession() const
{
    const auto& protocol = backing_->manager->properties().protocolConfiguration;
    return protocol && protocol->isTunnelProviderProtocol();
}

bool Connection::sendProviderMessage(const std::string& message, std::optional<SystemError>& error,
                                     ResponseHandler handler)
{
    // The caller waits as long from now, and nobody reads on after it stopped.
    const auto deadline = std::chrono::steady_clock::now() + sim::channel::exchangeBound;
    auto prepared =
        sim::transact(Wait::tryOnly, [&](sim::State& state) { return prepareExchange(state, message, deadline); });
    if (prepared.ok()) {
        if (!prepared.value().sent) {
            // A fault without a domain stands for a refusal that comes with no error object.
            if (auto& refusal = prepared.value().refusal; refusal && !refusal->domain.empty()) error = refusal;
            return false;
        }
        answerLater(std::move(prepared.value().exchange), message, std::move(handler));
        return true;
    }
    if (!prepared.busy()) {
        error = prepared.error();
        return false;
    }
    std::optional<sim::Root> root;
    try {
        root = sim::existingRoot();
        if (auto refusal = visibleRefusal(*root)) {
            error = std::move(*refusal);
            // The fault still counts this call, once the lock is free.
            sim::takeOn(
                [root = *root]() -> std::optional<SystemError> {
                    auto counted = sim::transact(root, Wait::bounded, [](sim::State& state) {
                        state.takeFault(sim::FaultOperation::sendProviderMessage);
                    });
                    if (!counted.ok()) return counted.error();
                    return std::nullopt;
                },
                [root = *root, text = utf8::decodeLossy(message)](const SystemError& failure) {
                    sim::recordFailedProviderMessage(root, text, failure);
                });
            return false;
        }
    } catch (...) {
        error = sim::currentFailure();
        return false;
    }
    // The whole exchange is the system's now. Its handler carries no error, so a refusal found
    // under the lock is no reply, and the message is recorded with it as one that failed.
    const std::string text = utf8::decodeLossy(message);
    sim::takeOn(
        [message, handler, root = *root, deadline]() -> std::optional<SystemError> {
            auto late = sim::transact(root, Wait::bounded,
                                      [&](sim::State& state) { return prepareExchange(state, message, deadline); });
            if (!late.ok()) return late.error();
            if (!late.value().sent) return late.value().refusal.value_or(SystemError{});
            answerLater(std::move(late.value().exchange), message, handler);
            return std::nullopt;
        },
        [handler, root = *root, text](const SystemError& failure) {
            handler(std::nullopt);
            sim::recordFailedProviderMessage(root, text, failure);
        });
    return true;
}

}  // namespace platform::ne
