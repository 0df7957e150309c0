/*
 * Finds this app's VPN configuration among the saved ones and provides the save and load steps the
 * commands build on. The system reports through completion callbacks; a HandOver turns each into
 * something a coroutine can await, and a reported error is thrown as a SystemError. A change to a
 * manager's properties is followed by save and then load. Each of these steps sets stage first, so
 * a failure can be placed.
 */
#include "bridge/velmoray_network_bridge.h"
#include "build_settings.h"

namespace ne = platform::ne;
using platform::HandOver;
using platform::SystemError;

namespace {

using ManagerList = std::optional<std::vector<ne::TunnelProviderManager::Pointer>>;
using LoadAllResult = std::pair<ManagerList, std::optional<SystemError>>;

bool isAppManager(const ne::TunnelProviderManager& manager)
{
    return manager.isTunnelProviderFor(build_settings::packetTunnelBundleIdentifier);
}

// The list is all the saved configurations, and a store may hold thousands: freeing them one by
// one costs a status more than the rest of its work, and the process's end frees them at once.
// Only the main loop loads.
void keepUntilExit(std::vector<ne::TunnelProviderManager::Pointer>&& managers)
{
    // A reference to a heap object that is never deleted, so no static destructor walks through
    // the kept managers at exit.
    static auto& kept = *new std::vector<std::vector<ne::TunnelProviderManager::Pointer>>;
    kept.push_back(std::move(managers));
}

}  // namespace

// Returns the first configuration that belongs to this build's tunnel extension, or null when
// there is none. stopCommand passes false and calls disableLegacyOnDemand itself, so that a
// failure there cannot keep the tunnel from being stopped.
VelmorayNetworkBridge::Task<VelmorayNetworkBridge::Manager> VelmorayNetworkBridge::loadManager(bool disableLegacyRules)
{
    stage = "load-all-preferences";
    HandOver<LoadAllResult> loaded;
    ne::TunnelProviderManager::loadAllFromPreferences(
        [deliver = loaded.deliverer()](ManagerList managers, std::optional<SystemError> error) {
            deliver({std::move(managers), std::move(error)});
        });
    auto [managers, error] = co_await loaded;
    if (error) throw *error;
    Manager found;
    if (managers) {
        for (const auto& manager : *managers)
            if (manager && isAppManager(*manager)) {
                found = manager;
                break;
            }
        // Comes after the search, because the move empties the list.
        keepUntilExit(std::move(*managers));
    }
    if (found && disableLegacyRules) co_await disableLegacyOnDemand(found);
    co_return found;
}

VelmorayNetworkBridge::Task<> VelmorayNetworkBridge::disableLegacyOnDemand(const Manager& manager)
{
    // Rules that are absent, not an array or an empty array count as none. With on-demand off as
    // well there is nothing to change, which spares most lookups a save and a reload.
    bool hasRules = manager->properties().onDemandRules && manager->properties().onDemandRules->is_array() &&
                    !manager->properties().onDemandRules->empty();
    if (!manager->properties().onDemandEnabled && !hasRules) co_return;
    manager->properties().onDemandEnabled = false;
    manager->properties().onDemandRules = platform::json::Value::array();
    co_await save(manager);
    co_await load(manager);
}

namespace {

// Save and load share one signature, so a member pointer picks the call and the waiting and
// throwing are written once.
VelmorayNetworkBridge::Task<>
awaitCompletion(void (ne::TunnelProviderManager::*call)(ne::TunnelProviderManager::CompletionHandler),
                ne::TunnelProviderManager& manager)
{
    HandOver<std::optional<SystemError>> done;
    (manager.*call)(done.deliverer());
    if (auto error = co_await done) throw *error;
}

}  // namespace

VelmorayNetworkBridge::Task<> VelmorayNetworkBridge::save(const Manager& manager)
{
    stage = "save-preferences";
    co_await awaitCompletion(&ne::TunnelProviderManager::saveToPreferences, *manager);
}

VelmorayNetworkBridge::Task<> VelmorayNetworkBridge::load(const Manager& manager)
{
    stage = "reload-preferences";
    co_await awaitCompletion(&ne::TunnelProviderManager::loadFromPreferences, *manager);
}
