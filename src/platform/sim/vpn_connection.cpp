#include "platform/network_extension.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>

#include "platform/files.h"
#include "platform/sim/host/provider_channel.h"
#include "platform/sim/host/provider_launch.h"
#include "platform/sim/manager_backing.h"
#include "platform/sim/state/launch_document.h"
#include "platform/sim/state/provider_messages.h"
#include "platform/sim/state/sim_root.h"
#include "platform/sim/state/sim_state.h"
#include "platform/sim/state/state_unavailable.h"

namespace platform::ne {

namespace {

using sim::RawStatus;

// A new start replaces whatever provider still runs.
void replaceRunningProvider(sim::ProviderRecord& provider)
{
    if (!provider.running()) return;
    ::kill(static_cast<pid_t>(*provider.pid), SIGKILL);
    provider.forgetProcess();
}

// Launches the provider of the activated extension, or records why the start fell back to
// disconnected. The launched provider still waits for its launch document.
std::optional<sim::LaunchedProvider> launchProvider(sim::LockedRoot& root, sim::ConnectionRecord& record,
                                                    const std::string& extensionIdentifier)
{
    record.status = RawStatus::connecting;
    const sim::ActivatedExtension* extension = root.extensions().find(extensionIdentifier);
    if (!extension) {
        record.disconnect(
            sim::pluginFailedError("No activated system extension provides " + extensionIdentifier + "."));
        return std::nullopt;
    }
    auto launched =
        sim::launchDetached(sim::activatedPath(root.root(), *extension) + "/Contents/MacOS/" + extensionIdentifier,
                            root.root());
    if (!launched) record.disconnect(sim::pluginFailedError("The Packet Tunnel provider could not be launched."));
    return launched;
}

// Calls made on the caller's thread only try the lock: a busy one moves the work to a system
// thread, as the system's own calls return at once.
constexpr std::chrono::milliseconds tryOnly{0};

// A start that waits for the lock on a system thread cannot show in the state before it has it,
// so this process keeps what became of it. Without a failure it is still waiting.
struct QueuedStart {
    std::uint64_t ticket = 0;
    std::optional<SystemError> failure;
};

struct QueuedStarts {
    std::mutex mutex;
    std::uint64_t lastTicket = 0;
    std::map<std::string, QueuedStart> byIdentifier;
};

// Never destroyed: a system thread may still finish its start while the process exits.
QueuedStarts& queuedStarts()
{
    static auto* starts = new QueuedStarts;
    return *starts;
}

std::optional<QueuedStart> queuedStart(const std::string& identifier)
{
    QueuedStarts& starts = queuedStarts();
    std::lock_guard guard(starts.mutex);
    auto found = starts.byIdentifier.find(identifier);
    if (found == starts.byIdentifier.end()) return std::nullopt;
    return found->second;
}

std::uint64_t queueStart(const std::string& identifier)
{
    QueuedStarts& starts = queuedStarts();
    std::lock_guard guard(starts.mutex);
    starts.byIdentifier[identifier] = {++starts.lastTicket, std::nullopt};
    return starts.lastTicket;
}

// Once the state shows the start, it speaks for it; a failure it could not take is kept here.
// A later request of this process has replaced the entry already.
void finishQueuedStart(const std::string& identifier, std::uint64_t ticket, std::optional<SystemError> failure)
{
    QueuedStarts& starts = queuedStarts();
    std::lock_guard guard(starts.mutex);
    auto found = starts.byIdentifier.find(identifier);
    if (found == starts.byIdentifier.end() || found->second.ticket != ticket) return;
    if (failure)
        found->second.failure = std::move(failure);
    else
        starts.byIdentifier.erase(found);
}

void forgetQueuedStart(const std::string& identifier)
{
    QueuedStarts& starts = queuedStarts();
    std::lock_guard guard(starts.mutex);
    starts.byIdentifier.erase(identifier);
}

bool scriptedIn(const sim::TunnelState& tunnel, const std::string& identifier)
{
    const sim::ConnectionRecord* record = tunnel.find(identifier);
    return record && record->scripted();
}

// What a start needs of its manager, copied: a queued start outlives the call.
struct StartRequest {
    std::string identifier;
    std::map<std::string, std::string> options;
    bool enabled = false;
    std::string extensionIdentifier;
    std::optional<json::Object> providerConfiguration;
};

// The start under the lock, which it lets go before the provider is handed its document. A
// queued start has no caller left to refuse: its refusal is the connection's fall-back to
// disconnected, with the refusal as the last disconnect error.
std::optional<SystemError> startHolding(std::optional<sim::LockedRoot>& root, const StartRequest& request, bool queued)
{
    std::optional<sim::LaunchedProvider> launched;
    std::string launchDocument;
    try {
        sim::ConnectionRecord& record = root->tunnel().connection(request.identifier);
        // Every request is recorded, the refused ones too.
        record.recordStart(request.options);
        auto refuse = [&](SystemError refusal) {
            if (queued) record.disconnect(refusal);
            root->commit();
            return refusal;
        };
        if (auto fault = root->takeFault(sim::FaultOperation::startTunnel)) return refuse(std::move(*fault));
        if (record.scripted()) {
            root->commit();
            return std::nullopt;
        }
        if (!request.enabled) return refuse(sim::vpnError(2));
        root->reconcileProvider();
        sim::ProviderRecord& provider = root->tunnel().provider;
        replaceRunningProvider(provider);
        launched = launchProvider(*root, root->tunnel().connection(request.identifier), request.extensionIdentifier);
        if (launched) {
            sim::LaunchDocument document{provider.launched(launched->pid, launched->startTime, request.identifier),
                                         request.identifier, request.options, request.providerConfiguration};
            launchDocument = document.write();
        }
        root->commit();
    } catch (const std::exception& problem) {
        // A launch that cannot be recorded must not wait for its document for good.
        if (launched) {
            ::kill(static_cast<pid_t>(launched->pid), SIGKILL);
            ::close(launched->input);
        }
        return sim::storeError(problem);
    }
    // Outside the lock: the provider reads its pipe to the end before it takes the lock.
    const std::string path = root->root();
    root.reset();
    if (launched && !sim::sendLaunchDocument(*launched, launchDocument)) {
        // A provider without its whole launch document cannot start: this call reports it.
        ::kill(static_cast<pid_t>(launched->pid), SIGKILL);
        SystemError error = sim::pluginFailedError("The Packet Tunnel provider could not be handed its start options.");
        try {
            sim::LockedRoot relocked(path);
            sim::TunnelState& tunnel = relocked.tunnel();
            if (tunnel.provider.running() && *tunnel.provider.pid == launched->pid)
                tunnel.providerEnded(tunnel.provider.launch, error);
            relocked.commit();
        } catch (const std::exception&) {
            // The next status read finds the provider gone.
        }
        return error;
    }
    return std::nullopt;
}

void stopHolding(sim::LockedRoot& root, const std::string& identifier)
{
    sim::TunnelState& tunnel = root.tunnel();
    sim::ConnectionRecord& record = tunnel.connection(identifier);
    ++record.stopCalls;
    if (record.scripted()) return root.commit();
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
    root.commit();
}

// What a message to the provider is answered from, decided under the lock.
struct Exchange {
    std::string root;
    sim::ProviderReply mode = sim::ProviderReply::live;
    std::optional<std::string> scripted;
};

// False when the message is refused, with the system's error when it gives one.
bool prepareExchange(sim::LockedRoot& locked, const std::string& message, Exchange& exchange,
                     std::optional<SystemError>& error)
{
    exchange.root = locked.root();
    if (auto fault = locked.takeFault(sim::FaultOperation::sendProviderMessage)) {
        locked.commit();
        // A fault without a domain stands for a refusal that comes with no error object.
        if (!fault->domain.empty()) error = std::move(fault);
        return false;
    }
    exchange.mode = locked.controls().providerReply;
    if (exchange.mode == sim::ProviderReply::live) {
        locked.reconcileProvider();
        if (!locked.tunnel().provider.running()) {
            locked.commit();
            error = sim::vpnError(3);
            return false;
        }
    } else if (exchange.mode == sim::ProviderReply::file) {
        exchange.scripted = files::readWholeFile(sim::providerReplyPath(exchange.root)).value_or("");
    }
    sim::recordProviderMessage(exchange.root, utf8::decodeLossy(message));
    locked.commit();
    return true;
}

// Runs on a system thread; a silent provider never answers, and its handler is dropped.
void answerExchange(const Exchange& exchange, const std::string& message, const Connection::ResponseHandler& handler)
{
    if (exchange.mode == sim::ProviderReply::silent) return;
    if (exchange.mode != sim::ProviderReply::live) {
        handler(exchange.scripted);
        return;
    }
    std::optional<std::string> reply;
    int fd = -1;
    try {
        fd = sim::channel::connectToProvider(exchange.root);
        if (fd >= 0 && sim::channel::sendFrame(fd, message)) reply = sim::channel::receiveReply(fd);
    } catch (...) {
        // Out of memory, say: the caller still gets its answer, as no reply.
        reply.reset();
    }
    if (fd >= 0) ::close(fd);
    handler(std::move(reply));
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
        std::string path = sim::rootPath();
        bool exists = sim::trustedRootExists(path);
        if (exists) seen = sim::readRecord<sim::TunnelState>(path);
        if (auto queued = queuedStart(identifier); queued && !scriptedIn(seen, identifier))
            return static_cast<int>(queued->failure ? RawStatus::disconnected : RawStatus::connecting);
        if (exists)
            if (auto settled = seen.settledStatus(identifier)) return *settled;
        // A busy lock reads as the readable state shows it, consuming no scripted value.
        sim::LockedRoot root(path, tryOnly);
        sim::TunnelState& tunnel = root.tunnel();
        if (scriptedIn(tunnel, identifier)) return tunnel.connection(identifier).stepScript();
        tunnel.reconcileProvider();
        const auto* record = tunnel.find(identifier);
        return static_cast<int>(record ? record->status : RawStatus::disconnected);
    } catch (const std::exception&) {
        return seen.statusWithoutWriting(identifier);
    }
}

bool Connection::startVPNTunnel(const std::map<std::string, std::string>& options, std::optional<SystemError>& error)
{
    if (!backing_->identifier) {
        error = sim::vpnError(1);
        return false;
    }
    const TunnelProviderManager& manager = *backing_->manager;
    const auto& protocol = manager.protocolConfiguration;
    StartRequest request{*backing_->identifier, options, manager.enabled,
                         protocol ? protocol->providerBundleIdentifier.value_or("") : "",
                         protocol ? protocol->providerConfiguration : std::nullopt};
    forgetQueuedStart(request.identifier);
    std::string path;
    std::optional<sim::LockedRoot> root;
    try {
        path = sim::rootPath();
        root.emplace(path, tryOnly);
    } catch (const sim::StoreLocked&) {
        // A scripted connection starts whatever its configuration says, as with the lock.
        bool scripted = false;
        try {
            scripted = scriptedIn(sim::readRecord<sim::TunnelState>(path), request.identifier);
        } catch (const std::exception&) {
        }
        if (!request.enabled && !scripted) {
            error = sim::vpnError(2);
            return false;
        }
        std::uint64_t ticket = queueStart(request.identifier);
        try {
            sim::onSystemThread([path, request = std::move(request), ticket] {
                try {
                    std::optional<SystemError> failure;
                    try {
                        std::optional<sim::LockedRoot> queuedRoot;
                        queuedRoot.emplace(path);
                        failure = startHolding(queuedRoot, request, true);
                    } catch (const std::exception& problem) {
                        failure = sim::storeError(problem);
                    }
                    finishQueuedStart(request.identifier, ticket, std::move(failure));
                } catch (...) {
                    // Out of memory: the start still shows as connecting, and the caller's wait ends.
                }
            });
        } catch (...) {
            forgetQueuedStart(*backing_->identifier);
            throw;
        }
        return true;
    } catch (const std::exception& problem) {
        error = sim::storeError(problem);
        return false;
    }
    error = startHolding(root, request, false);
    return !error;
}

void Connection::stopVPNTunnel()
{
    if (!backing_->identifier) return;
    std::string identifier = *backing_->identifier;
    forgetQueuedStart(identifier);
    std::string path;
    try {
        path = sim::rootPath();
        sim::LockedRoot root(path, tryOnly);
        stopHolding(root, identifier);
    } catch (const sim::StoreLocked&) {
        // The caller sees the stop in the status it polls.
        sim::onSystemThread([path, identifier] {
            try {
                sim::LockedRoot root(path);
                stopHolding(root, identifier);
            } catch (const std::exception&) {
            }
        });
    } catch (const std::exception&) {
    }
}

void Connection::fetchLastDisconnectError(DisconnectErrorHandler handler)
{
    auto backing = backing_;
    sim::onSystemThread([handler = std::move(handler), backing] {
        std::optional<SystemError> error;
        if (backing->identifier) {
            sim::TunnelState seen;
            try {
                if (auto queued = queuedStart(*backing->identifier); queued && queued->failure) {
                    error = std::move(queued->failure);
                } else {
                    std::string path = sim::rootPath();
                    seen = sim::readRecord<sim::TunnelState>(path);
                    sim::LockedRoot root(path);
                    root.reconcileProvider();
                    if (const auto* record = root.tunnel().find(*backing->identifier)) error = record->disconnectError;
                }
            } catch (const std::exception&) {
                error = seen.disconnectErrorWithoutWriting(*backing->identifier);
            }
        }
        handler(std::move(error));
    });
}

bool Connection::isTunnelProviderSession() const
{
    const auto& protocol = backing_->manager->protocolConfiguration;
    return protocol && protocol->isTunnelProviderProtocol();
}

bool Connection::sendProviderMessage(const std::string& message, std::optional<SystemError>& error,
                                     ResponseHandler handler)
{
    Exchange exchange;
    try {
        std::string path = sim::rootPath();
        std::optional<sim::LockedRoot> locked;
        try {
            locked.emplace(path, tryOnly);
        } catch (const sim::StoreLocked&) {
            // The whole exchange waits for the lock on a system thread. Its handler cannot carry
            // an error, so a refusal found there is no reply.
            sim::onSystemThread([handler = std::move(handler), path, message] {
                Exchange queued;
                std::optional<SystemError> refusal;
                bool sent = false;
                try {
                    sim::LockedRoot queuedRoot(path);
                    sent = prepareExchange(queuedRoot, message, queued, refusal);
                } catch (const std::exception&) {
                }
                if (!sent) return handler(std::nullopt);
                answerExchange(queued, message, handler);
            });
            return true;
        }
        if (!prepareExchange(*locked, message, exchange, error)) return false;
    } catch (const std::exception& problem) {
        error = sim::storeError(problem);
        return false;
    }
    if (exchange.mode == sim::ProviderReply::silent) return true;
    sim::onSystemThread([handler = std::move(handler), exchange = std::move(exchange), message] {
        answerExchange(exchange, message, handler);
    });
    return true;
}

}  // namespace platform::ne
