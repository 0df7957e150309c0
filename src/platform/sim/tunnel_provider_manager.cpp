#include "platform/network_extension.h"

#include <string_view>
#include <unordered_map>

#include "platform/sim/host/system_thread.h"
#include "platform/sim/manager_backing.h"
#include "platform/sim/state/transaction.h"

namespace platform::ne {

namespace {

// The manager's properties in the stored form; the identifier is set by the save.
sim::SavedConfiguration modelledMembers(const TunnelProviderManager& manager)
{
    sim::SavedConfiguration saved;
    saved.localizedDescription = manager.localizedDescription;
    saved.enabled = manager.enabled;
    saved.onDemandEnabled = manager.onDemandEnabled;
    saved.onDemandRules = manager.onDemandRules;
    if (const auto& protocol = manager.protocolConfiguration)
        saved.protocol = sim::SavedProtocol{protocol->className,
                                            protocol->providerBundleIdentifier,
                                            protocol->serverAddress,
                                            protocol->providerConfiguration,
                                            {}};
    return saved;
}

void apply(TunnelProviderManager& manager, const sim::SavedConfiguration& saved)
{
    manager.localizedDescription = saved.localizedDescription.value_or("");
    manager.enabled = saved.enabled.value_or(false);
    manager.onDemandEnabled = saved.onDemandEnabled.value_or(false);
    manager.onDemandRules = saved.onDemandRules;
    manager.protocolConfiguration.reset();
    if (const auto& protocol = saved.protocol)
        manager.protocolConfiguration = VpnProtocol{protocol->className, protocol->providerBundleIdentifier,
                                                    protocol->serverAddress, protocol->providerConfiguration};
}

// The store for loading, or the error: only a fault to take or count down makes loading a write;
// else it needs no lock, and no root is made for it.
std::shared_ptr<const sim::Preferences> loadForAll(std::optional<SystemError>& error)
{
    auto root = sim::existingRoot();
    if (!root) return std::make_shared<const sim::Preferences>();
    if (!sim::readRecord<sim::Faults>(*root).contains(sim::FaultOperation::loadAllPreferences))
        return sim::readPreferences(*root);
    auto loaded = sim::transact(*root, sim::Wait::bounded, [&](sim::State& state) {
        auto fault = state.takeFault(sim::FaultOperation::loadAllPreferences);
        return std::make_pair(fault, state.preferences());
    });
    if (!loaded.ok()) {
        error = loaded.error();
        return nullptr;
    }
    error = loaded.value().first;
    return loaded.value().second;
}

// Makes a manager that a system thread may keep alive.
TunnelProviderManager::Pointer managerWith(std::shared_ptr<ManagerBacking> backing)
{
    auto manager = std::make_shared<TunnelProviderManager>(backing);
    backing->self = manager;
    return manager;
}

// Makes `modelled` what the save leaves in the store: a new configuration, or the backing's own
// with what the manager does not model kept; the error when the backing's copy is stale.
std::optional<SystemError> saveOver(const sim::Preferences& stored, ManagerBacking& backing,
                                    sim::SavedConfiguration& modelled)
{
    if (!backing.identifier) {
        modelled.identifier = sim::newIdentifier();
        backing.identifier = modelled.identifier;
        return std::nullopt;
    }
    modelled.identifier = *backing.identifier;
    const sim::SavedConfiguration* existing = stored.find(*backing.identifier);
    if (!existing || stored.revisionOf(existing->identifier) != backing.revision) return sim::vpnError(4);
    modelled = existing->savedOver(modelled);
    return std::nullopt;
}

}  // namespace

TunnelProviderManager::TunnelProviderManager(std::shared_ptr<ManagerBacking> backing) : backing_(std::move(backing))
{
    backing_->manager = this;
}

TunnelProviderManager::~TunnelProviderManager() = default;

TunnelProviderManager::Pointer TunnelProviderManager::create()
{
    return managerWith(std::make_shared<ManagerBacking>());
}

// Made at first use: of all the managers a load returns, the caller uses one.
Connection& TunnelProviderManager::connection()
{
    if (!connection_) connection_ = std::make_unique<Connection>(backing_);
    return *connection_;
}

void TunnelProviderManager::loadAllFromPreferences(LoadAllHandler handler)
{
    sim::onSystemThread([handler = std::move(handler)] {
        std::optional<std::vector<Pointer>> managers;
        std::optional<SystemError> error;
        try {
            auto stored = loadForAll(error);
            if (stored) {
                managers.emplace();
                managers->reserve(stored->configurations.size());
                // One hashed lookup per entry instead of a walk down the ordered map.
                std::unordered_map<std::string_view, std::int64_t> revisions(stored->revisions.begin(),
                                                                             stored->revisions.end());
                for (const auto& saved : stored->configurations) {
                    auto backing = std::make_shared<ManagerBacking>();
                    backing->identifier = saved.identifier;
                    auto revision = revisions.find(saved.identifier);
                    backing->revision = revision != revisions.end() ? revision->second : 0;
                    auto manager = managerWith(backing);
                    apply(*manager, saved);
                    managers->push_back(std::move(manager));
                }
            } else if (!error) {
                error = sim::vpnError(5);
            }
        } catch (...) {
            managers.reset();
            error = sim::currentFailure();
        }
        handler(std::move(managers), std::move(error));
    });
}

void TunnelProviderManager::saveToPreferences(CompletionHandler handler)
{
    // The properties as they stand now; the caller may not touch them again until the handler ran.
    auto backing = backing_;
    std::optional<sim::SavedConfiguration> modelled;
    if (protocolConfiguration) modelled = modelledMembers(*this);
    sim::onSystemThread([handler = std::move(handler), backing, modelled = std::move(modelled)]() mutable {
        auto saved = sim::transact(sim::Wait::bounded, [&](sim::State& state) -> std::optional<SystemError> {
            // A fault counts the call even when the save is refused for another reason.
            if (auto fault = state.takeFault(sim::FaultOperation::savePreferences)) return fault;
            // Counted down before the store is touched, so that a count that cannot be kept
            // stores nothing.
            state.commit();
            if (!modelled) return sim::vpnError(1);
            const auto& stored = state.preferences();
            if (!stored) return sim::vpnError(5);
            ManagerBacking updated = *backing;
            if (auto stale = saveOver(*stored, updated, *modelled)) return stale;
            state.storeConfiguration(std::move(*modelled));
            updated.revision = state.preferences()->revisionOf(*updated.identifier);
            backing->identifier = updated.identifier;
            backing->revision = updated.revision;
            return std::nullopt;
        });
        handler(saved.ok() ? saved.value() : saved.error());
    });
}

void TunnelProviderManager::loadFromPreferences(CompletionHandler handler)
{
    auto backing = backing_;
    // Kept alive by the system thread, which writes the saved values into it.
    auto manager = backing_->self.lock();
    sim::onSystemThread([handler = std::move(handler), backing, manager] {
        auto reloaded = sim::transact(sim::Wait::bounded, [&](sim::State& state) -> std::optional<SystemError> {
            if (auto fault = state.takeFault(sim::FaultOperation::reloadPreferences)) return fault;
            state.commit();
            const auto& stored = state.preferences();
            if (!stored) return sim::vpnError(5);
            const sim::SavedConfiguration* saved = backing->identifier ? stored->find(*backing->identifier) : nullptr;
            if (!saved || !manager) return sim::vpnError(6);
            apply(*manager, *saved);
            backing->revision = stored->revisionOf(*backing->identifier);
            return std::nullopt;
        });
        handler(reloaded.ok() ? reloaded.value() : reloaded.error());
    });
}

}  // namespace platform::ne
