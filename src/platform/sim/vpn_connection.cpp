#include "platform/network_extension.h"

#include <signal.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/sim/launch_document.h"
#include "platform/sim/manager_backing.h"
#include "platform/sim/provider_channel.h"
#include "platform/sim/provider_launch.h"
#include "platform/sim/provider_messages.h"
#include "platform/sim/sim_root.h"
#include "platform/sim/sim_state.h"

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
        record.disconnect(sim::pluginFailedError("No activated system extension provides " + extensionIdentifier + "."));
        return std::nullopt;
    }
    auto launched = sim::launchDetached(sim::activatedPath(root.root(), *extension) + "/Contents/MacOS/" + extensionIdentifier,
                                     root.root());
    if (!launched) record.disconnect(sim::pluginFailedError("The Packet Tunnel provider could not be launched."));
    return launched;
}

}  // namespace

Connection::Connection(std::shared_ptr<ManagerBacking> backing) : backing_(std::move(backing)) {}

int Connection::status()
{
    if (!backing_->identifier) return static_cast<int>(RawStatus::invalid);
    // A saved configuration is never invalid: whatever cannot be read or written, it reads as the
    // state that can be read shows it, and without any state as never started.
    sim::TunnelState seen;
    try {
        // The usual read changes nothing and so takes no lock.
        std::string path = sim::rootPath();
        if (sim::trustedRootExists(path)) {
            seen = sim::readRecord<sim::TunnelState>(path);
            if (auto settled = seen.settledStatus(*backing_->identifier)) return *settled;
        }
        sim::LockedRoot root(path);
        sim::TunnelState& tunnel = root.tunnel();
        if (auto* record = tunnel.find(*backing_->identifier); record && record->scripted())
            return tunnel.connection(*backing_->identifier).stepScript();
        tunnel.reconcileProvider();
        const auto* record = tunnel.find(*backing_->identifier);
        return static_cast<int>(record ? record->status : RawStatus::disconnected);
    } catch (const std::exception&) {
        return seen.statusWithoutWriting(*backing_->identifier);
    }
}

bool Connection::startVPNTunnel(const std::map<std::string, std::string>& options, std::optional<SystemError>& error)
{
    if (!backing_->identifier) {
        error = sim::vpnError(1);
        return false;
    }
    const std::string& identifier = *backing_->identifier;
    const TunnelProviderManager& manager = *backing_->manager;
    std::optional<sim::LaunchedProvider> launched;
    std::string launchDocument;
    try {
        sim::LockedRoot root;
        sim::ConnectionRecord& record = root.tunnel().connection(identifier);
        // Every request is recorded, the refused ones too.
        record.recordStart(options);
        if (auto fault = root.takeFault(sim::FaultOperation::startTunnel)) {
            root.commit();
            error = std::move(fault);
            return false;
        }
        if (record.scripted()) {
            root.commit();
            return true;
        }
        if (!manager.enabled) {
            root.commit();
            error = sim::vpnError(2);
            return false;
        }
        root.reconcileProvider();
        sim::ProviderRecord& provider = root.tunnel().provider;
        replaceRunningProvider(provider);
        const auto& protocol = manager.protocolConfiguration;
        launched = launchProvider(root, root.tunnel().connection(identifier),
                                  protocol ? protocol->providerBundleIdentifier.value_or("") : "");
        if (launched) {
            sim::LaunchDocument document{provider.launched(launched->pid, launched->startTime, identifier),
                                         identifier, options,
                                         protocol ? protocol->providerConfiguration : std::nullopt};
            launchDocument = document.write();
        }
        root.commit();
    } catch (const std::exception& problem) {
        // A launch that cannot be recorded must not wait for its document for good.
        if (launched) {
            ::kill(static_cast<pid_t>(launched->pid), SIGKILL);
            ::close(launched->input);
        }
        error = sim::storeError(problem);
        return false;
    }
    // Outside the lock: the provider reads its pipe to the end before it takes the lock.
    if (launched && !sim::sendLaunchDocument(*launched, launchDocument)) {
        // A provider without its whole launch document cannot start: this call reports it.
        ::kill(static_cast<pid_t>(launched->pid), SIGKILL);
        error = sim::pluginFailedError("The Packet Tunnel provider could not be handed its start options.");
        try {
            sim::LockedRoot root;
            sim::TunnelState& tunnel = root.tunnel();
            if (tunnel.provider.running() && *tunnel.provider.pid == launched->pid)
                tunnel.providerEnded(tunnel.provider.launch, error);
            root.commit();
        } catch (const std::exception&) {
            // The next status read finds the provider gone.
        }
        return false;
    }
    return true;
}

void Connection::stopVPNTunnel()
{
    if (!backing_->identifier) return;
    try {
        sim::LockedRoot root;
        sim::TunnelState& tunnel = root.tunnel();
        sim::ConnectionRecord& record = tunnel.connection(*backing_->identifier);
        ++record.stopCalls;
        if (record.scripted()) return root.commit();
        tunnel.reconcileProvider();
        sim::ProviderRecord& provider = tunnel.provider;
        sim::ConnectionRecord& stopped = tunnel.connection(*backing_->identifier);
        if (provider.running() && provider.identifier == *backing_->identifier) {
            provider.stopping = true;
            stopped.status = RawStatus::disconnecting;
            ::kill(static_cast<pid_t>(*provider.pid), SIGTERM);
        } else if (stopped.status != RawStatus::disconnected) {
            stopped.disconnect(std::nullopt);
        }
        root.commit();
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
                std::string path = sim::rootPath();
                seen = sim::readRecord<sim::TunnelState>(path);
                sim::LockedRoot root(path);
                root.reconcileProvider();
                if (const auto* record = root.tunnel().find(*backing->identifier)) error = record->disconnectError;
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
    std::string root;
    sim::ProviderReply mode = sim::ProviderReply::live;
    std::optional<std::string> scripted;
    try {
        sim::LockedRoot locked;
        root = locked.root();
        if (auto fault = locked.takeFault(sim::FaultOperation::sendProviderMessage)) {
            locked.commit();
            // A fault without a domain stands for a refusal that comes with no error object.
            if (!fault->domain.empty()) error = std::move(fault);
            return false;
        }
        mode = locked.controls().providerReply;
        if (mode == sim::ProviderReply::live) {
            locked.reconcileProvider();
            if (!locked.tunnel().provider.running()) {
                locked.commit();
                error = sim::vpnError(3);
                return false;
            }
        } else if (mode == sim::ProviderReply::file) {
            scripted = files::readWholeFile(sim::providerReplyPath(root)).value_or("");
        }
        sim::recordProviderMessage(root, utf8::decodeLossy(message));
        locked.commit();
    } catch (const std::exception& problem) {
        error = sim::storeError(problem);
        return false;
    }
    // A silent provider never answers; the handler is dropped unanswered.
    if (mode == sim::ProviderReply::silent) return true;
    sim::onSystemThread([handler = std::move(handler), root, mode, message, scripted = std::move(scripted)] {
        if (mode != sim::ProviderReply::live) {
            handler(scripted);
            return;
        }
        std::optional<std::string> reply;
        int fd = -1;
        try {
            fd = sim::channel::connectToProvider(root);
            if (fd >= 0 && sim::channel::sendFrame(fd, message)) reply = sim::channel::receiveReply(fd);
        } catch (...) {
            // Out of memory, say: the caller still gets its answer, as no reply.
            reply.reset();
        }
        if (fd >= 0) ::close(fd);
        handler(std::move(reply));
    });
    return true;
}

}  // namespace platform::ne
