// The tunnel service of network_extension.h, in memory, as the scripted fake::Tunnel says.

#include <utility>

#include "fake_platform/fake_tunnel.h"
#include "platform/async_runtime.h"

namespace platform::ne {

// Shared by a manager and its connection, so both see the same script. The pointer does not own
// the tunnel, and it stays null for managers made by create().
struct ManagerBacking {
    fake::Tunnel* tunnel = nullptr;
};

namespace {

// Handlers run on the loop, as a handler thread's delivery would end up.
template <class Work>
void later(Work work)
{
    MainLoop::shared().post(std::move(work));
}

}  // namespace

// The connection is built from the member, because the parameter has been moved from by then; this
// needs backing_ to be declared before connection_.
TunnelProviderManager::TunnelProviderManager(std::shared_ptr<ManagerBacking> backing)
    : backing_(std::move(backing)), connection_(std::make_unique<Connection>(backing_))
{
}

TunnelProviderManager::~TunnelProviderManager() = default;

TunnelProviderManager::Pointer TunnelProviderManager::create()
{
    return std::make_shared<TunnelProviderManager>(std::make_shared<ManagerBacking>());
}

Connection& TunnelProviderManager::connection() { return *connection_; }

// Made on first access; later calls return the same object, so edits stay with this manager.
ManagerProperties& TunnelProviderManager::properties()
{
    if (!properties_) properties_ = std::make_unique<ManagerProperties>();
    return *properties_;
}

bool TunnelProviderManager::isTunnelProviderFor(std::string_view bundleIdentifier) const
{
    const auto& protocol = properties().protocolConfiguration;
    return protocol && protocol->isTunnelProviderProtocol() && protocol->providerBundleIdentifier == bundleIdentifier;
}

void TunnelProviderManager::loadAllFromPreferences(LoadAllHandler handler)
{
    // The answer is copied at the call, so a change a test makes before the loop runs the handler
    // does not reach this load.
    later([handler = std::move(handler), answer = fake::preferences()] { handler(answer.managers, answer.error); });
}

// Stores nothing: the edited properties live only in the manager, and the outcome is saveError as
// it stood at the call.
void TunnelProviderManager::saveToPreferences(CompletionHandler handler)
{
    later([handler = std::move(handler), error = fake::preferences().saveError] { handler(error); });
}

void TunnelProviderManager::loadFromPreferences(CompletionHandler handler)
{
    // A scripted reloadError wins over the missing configuration. A manager without a tunnel has
    // no store entry to lose, so it reloads without error unless reloadError is set.
    std::optional<SystemError> error = fake::preferences().reloadError;
    if (!error && backing_->tunnel && !backing_->tunnel->inStore)
        error = SystemError{"NEVPNErrorDomain", 6, "The VPN configuration is unknown."};
    later([handler = std::move(handler), error = std::move(error)] { handler(error); });
}

Connection::Connection(std::shared_ptr<ManagerBacking> backing) : backing_(std::move(backing)) {}

int Connection::status()
{
    fake::Tunnel* tunnel = backing_->tunnel;
    if (!tunnel) return 0;
    auto& source = platform::clock::source();
    // Recorded before the script is asked, so the size is this read's number: the first read
    // passes 1, the second 2.
    tunnel->statusReads.push_back(source.steadyNow().time_since_epoch());
    return tunnel->status(static_cast<int>(tunnel->statusReads.size()));
}

bool Connection::startVPNTunnel(const std::map<std::string, std::string>&, std::optional<SystemError>& error)
{
    if (!backing_->tunnel) return true;
    // The count and onStart come before the refusal is looked at, so a refused start runs onStart
    // too, and onStart can itself set startError for this very request.
    ++backing_->tunnel->starts;
    if (backing_->tunnel->onStart) backing_->tunnel->onStart();
    if (!backing_->tunnel->startError) return true;
    error = backing_->tunnel->startError;
    return false;
}

void Connection::stopVPNTunnel()
{
    if (backing_->tunnel) ++backing_->tunnel->stops;
}

void Connection::fetchLastDisconnectError(DisconnectErrorHandler handler)
{
    std::optional<SystemError> error = backing_->tunnel ? backing_->tunnel->lastDisconnectError : std::nullopt;
    later([handler = std::move(handler), error = std::move(error)] { handler(error); });
}

bool Connection::isTunnelProviderSession() const { return backing_->tunnel && backing_->tunnel->providerSession; }

// Without a tunnel it returns false and leaves the error untouched. The message is recorded before
// sendError is checked, so sentMessages holds refused ones as well.
bool Connection::sendProviderMessage(const std::string& message, std::optional<SystemError>& error,
                                     ResponseHandler handler)
{
    if (!backing_->tunnel) return false;
    fake::Tunnel& tunnel = *backing_->tunnel;
    tunnel.sentMessages.push_back(message);
    if (tunnel.sendError) {
        error = tunnel.sendError;
        return false;
    }
    // With no delay set, the call still returns true but the handler is dropped unrun, which
    // leaves the caller to its own timeout. Otherwise the reply is fixed now, at sending, not when
    // the timer fires.
    if (tunnel.replyAfter)
        MainLoop::shared().postAfter(*tunnel.replyAfter,
                                     [handler = std::move(handler), reply = tunnel.reply] { handler(reply); });
    return true;
}

}  // namespace platform::ne

namespace fake {

platform::ne::TunnelProviderManager::Pointer makeManager(Tunnel& tunnel,
                                                         std::optional<platform::ne::VpnProtocol> protocol)
{
    auto backing = std::make_shared<platform::ne::ManagerBacking>();
    backing->tunnel = &tunnel;
    auto manager = std::make_shared<platform::ne::TunnelProviderManager>(std::move(backing));
    // With no protocol given, isTunnelProviderFor answers false for every identifier.
    manager->properties().protocolConfiguration = std::move(protocol);
    return manager;
}

Preferences& preferences()
{
    static Preferences answer;
    return answer;
}

}  // namespace fake
