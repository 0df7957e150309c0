#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/system_error.h"

namespace platform::ne {

inline constexpr const char* tunnelProviderProtocolClass = "NETunnelProviderProtocol";

// A VPN protocol configuration: its class name, and the tunnel-provider properties.
struct VpnProtocol {
    std::string className = tunnelProviderProtocolClass;
    std::optional<std::string> providerBundleIdentifier;
    std::optional<std::string> serverAddress;
    std::optional<json::Object> providerConfiguration;

    bool isTunnelProviderProtocol() const { return className == tunnelProviderProtocolClass; }
};

class Connection;
struct ManagerBacking;

// What a manager configures: plain values that only a save stores.
struct ManagerProperties {
    std::optional<VpnProtocol> protocolConfiguration;
    std::string localizedDescription;
    bool enabled = false;
    bool onDemandEnabled = false;
    std::optional<json::Value> onDemandRules;
};

// A saved (or new, unsaved) tunnel configuration; the completion handlers may run on any thread.
class TunnelProviderManager {
public:
    using Pointer = std::shared_ptr<TunnelProviderManager>;
    using LoadAllHandler =
        std::function<void(std::optional<std::vector<Pointer>> managers, std::optional<SystemError> error)>;
    using CompletionHandler = std::function<void(std::optional<SystemError> error)>;

    static void loadAllFromPreferences(LoadAllHandler handler);
    static Pointer create();

    // Its properties. A backend may make them at first use: a load gives every saved
    // configuration, of which a caller reads one or two.
    ManagerProperties& properties();
    const ManagerProperties& properties() const { return const_cast<TunnelProviderManager*>(this)->properties(); }
    // Whether its protocol is a tunnel provider's of this provider bundle: what a caller looks for
    // among all the managers, told without making their properties.
    bool isTunnelProviderFor(std::string_view bundleIdentifier) const;

    void saveToPreferences(CompletionHandler handler);
    void loadFromPreferences(CompletionHandler handler);
    Connection& connection();

    explicit TunnelProviderManager(std::shared_ptr<ManagerBacking> backing);
    ~TunnelProviderManager();

private:
    std::shared_ptr<ManagerBacking> backing_;
    std::unique_ptr<Connection> connection_;
    // Apart, so that a load of many managers holds only what it makes.
    std::unique_ptr<ManagerProperties> properties_;
};

// The connection of one manager; for a tunnel-provider manager also its provider session.
class Connection {
public:
    using DisconnectErrorHandler = std::function<void(std::optional<SystemError> error)>;
    using ResponseHandler = std::function<void(std::optional<std::string> reply)>;

    explicit Connection(std::shared_ptr<ManagerBacking> backing);

    // The raw status (NEVPNStatus), as the system reports it now.
    int status();

    // Queues the start; false with the error when it was refused. Option values are bytes.
    bool startVPNTunnel(const std::map<std::string, std::string>& options, std::optional<SystemError>& error);
    void stopVPNTunnel();
    void fetchLastDisconnectError(DisconnectErrorHandler handler);

    bool isTunnelProviderSession() const;
    // True when sent: the handler then runs once, later, with the reply bytes or none. False: the
    // error, when the system gave one, is in the out-parameter, and the handler is never called.
    bool sendProviderMessage(const std::string& message, std::optional<SystemError>& error, ResponseHandler handler);

private:
    std::shared_ptr<ManagerBacking> backing_;
};

}  // namespace platform::ne
