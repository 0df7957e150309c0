/*
 * Installs the VPN profile, or rewrites the one already saved. The order is fixed: check the
 * bundle, activate the system extension, validate the payload, then look up, change and save the
 * configuration under the install lock. A manager found by loadManager is reused, so installing
 * again updates that profile instead of adding one. stage is set ahead of the longer steps, so
 * after a failure it names the step that was reached.
 */
#include <limits>

#include "bridge/answer_texts.h"
#include "bridge/velmoray_network_bridge.h"
#include "build_settings.h"
#include "platform/install_lock.h"
#include "vpn_config/system_extension_activation.h"

namespace json = platform::json;

namespace {

const json::Value* member(const VelmorayNetworkBridge::Payload& payload, const char* key)
{
    auto found = payload.find(key);
    return found == payload.end() ? nullptr : &found->second;
}

// Turns the callback form of the lock into one that can be awaited: a reported error is thrown,
// otherwise the caller gets the lock and keeps the pointer for as long as it needs it.
VelmorayNetworkBridge::Task<std::shared_ptr<platform::InstallLock>> acquireInstallLock()
{
    using Acquired = std::pair<std::shared_ptr<platform::InstallLock>, std::optional<platform::SystemError>>;
    platform::HandOver<Acquired> acquired;
    platform::acquireInstallLock([deliver = acquired.deliverer()](std::shared_ptr<platform::InstallLock> lock,
                                                                  std::optional<platform::SystemError> error) {
        deliver({std::move(lock), std::move(error)});
    });
    auto [lock, error] = co_await acquired;
    if (error) throw *error;
    co_return lock;
}

}  // namespace

// Reads a number leniently: 2.9 gives 2, true gives 1, 1e30 gives the largest value, and a string
// or a missing entry gives the fallback.
std::int64_t VelmorayNetworkBridge::payloadInteger(const json::Value* entry, std::int64_t fallback)
{
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    constexpr auto smallest = std::numeric_limits<std::int64_t>::min();
    if (!entry) return fallback;
    if (auto whole = json::integralValue(*entry)) return *whole;
    // Beyond the 64-bit range a number saturates instead of wrapping into a different value.
    if (entry->is_number_unsigned()) return largest;
    if (entry->is_number_float()) {
        // The conversion cuts a fraction toward zero; only the range needs a check.
        double value = entry->get<double>();
        // The bound is 2^63, one above the largest 64-bit integer, which a double cannot hold
        // exactly. Casting a value outside the range would be undefined, so both ends are caught
        // first.
        if (value >= 9223372036854775808.0) return largest;
        if (value <= -9223372036854775808.0) return smallest;
        return static_cast<std::int64_t>(value);
    }
    if (entry->is_boolean()) return entry->get<bool>() ? 1 : 0;
    return fallback;
}

// An empty string counts as missing, so a blank description falls back to the display name.
std::string VelmorayNetworkBridge::payloadString(const json::Value* entry, const std::string& fallback)
{
    if (entry && entry->is_string() && !entry->get_ref<const std::string&>().empty()) return entry->get<std::string>();
    return fallback;
}

VelmorayNetworkBridge::Task<VelmorayNetworkBridge::Manager>
VelmorayNetworkBridge::installProfile(const Payload& payload)
{
    checkBundle();
    stage = "activate-system-extension";
    co_await activation().activate(build_settings::packetTunnelBundleIdentifier);

    // A payload that leaves out the schema version or the group passes through the fallbacks; one
    // that gives them must give exactly the supported values. Revision 0 is accepted, -1 is not.
    std::int64_t schemaVersion = payloadInteger(member(payload, "schemaVersion"), 1);
    std::string group = payloadString(member(payload, "appGroupID"), build_settings::appGroupIdentifier);
    std::int64_t revision = payloadInteger(member(payload, "configRevision"), 0);
    if (schemaVersion != 1 || group != build_settings::appGroupIdentifier || revision < 0)
        throw BridgeError{answer_texts::message("invalid-profile-configuration")};

    // Another install between this lookup and the save would find no profile either and add a
    // second one. A lock that cannot be had is a failure to read the saved configurations.
    stage = "load-all-preferences";
    auto installLock = co_await acquireInstallLock();
    Manager manager = co_await loadManager(true);
    // A new manager joins the saved configurations only with the save below.
    if (!manager) manager = platform::ne::TunnelProviderManager::create();

    // Built afresh rather than edited, so no setting of an earlier protocol lives on. The revision
    // stored here is the one profileRevision reads back.
    platform::ne::VpnProtocol protocol;
    protocol.providerBundleIdentifier = build_settings::packetTunnelBundleIdentifier;
    protocol.serverAddress = build_settings::displayName;
    protocol.providerConfiguration =
        json::Object{{"schemaVersion", 1}, {"appGroupID", group}, {"configRevision", revision}};

    platform::ne::ManagerProperties& properties = manager->properties();
    properties.protocolConfiguration = std::move(protocol);
    properties.localizedDescription =
        payloadString(member(payload, "localizedDescription"), build_settings::displayName);
    properties.enabled = true;
    properties.onDemandEnabled = false;
    properties.onDemandRules = json::Value::array();

    // NetworkExtension wants a saved configuration loaded again before its connection is used.
    co_await save(manager);
    co_await load(manager);
    // Held until the save is done, so the next install's lookup finds this profile and reuses it.
    installLock.reset();
    co_return manager;
}

VelmorayNetworkBridge::Task<VelmorayNetworkBridge::Result>
VelmorayNetworkBridge::installProfileCommand(const Payload& payload)
{
    Manager manager = co_await installProfile(payload);
    co_return statusOutput(manager->connection().status(), manager);
}
