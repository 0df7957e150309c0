#include "platform/network_extension.h"

#include <string_view>
#include <unordered_map>

#include "platform/sim/host/directory_tree.h"
#include "platform/sim/manager_backing.h"
#include "platform/sim/state/sim_root.h"
#include "platform/sim/state/sim_state.h"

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

// The store for loading: only a fault to take or count down makes loading a write; else it
// needs no lock.
std::shared_ptr<const sim::Preferences> loadForAll(std::optional<SystemError>& error)
{
    std::string path = sim::rootPath();
    if (sim::trustedRootExists(path) &&
        !sim::readRecord<sim::Faults>(path).contains(sim::FaultOperation::loadAllPreferences))
        return sim::readPreferences(path);
    sim::LockedRoot root(path);
    error = root.takeFault(sim::FaultOperation::loadAllPreferences);
    root.commit();
    return root.preferences();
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
    return std::make_shared<TunnelProviderManager>(std::make_shared<ManagerBacking>());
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
                    auto manager = std::make_shared<TunnelProviderManager>(backing);
                    apply(*manager, saved);
                    managers->push_back(std::move(manager));
                }
            } else if (!error) {
                error = sim::vpnError(5);
            }
        } catch (const std::exception& problem) {
            managers.reset();
            error = sim::storeError(problem);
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
        std::optional<SystemError> error;
        try {
            sim::LockedRoot root;
            error = root.takeFault(sim::FaultOperation::savePreferences);
            root.commit();
            if (!error && !modelled) error = sim::vpnError(1);
            const auto& stored = root.preferences();
            if (!error && !stored) error = sim::vpnError(5);
            if (!error) {
                error = saveOver(*stored, *backing, *modelled);
                if (!error) {
                    root.storeConfiguration(std::move(*modelled));
                    backing->revision = root.preferences()->revisionOf(*backing->identifier);
                }
            }
        } catch (const std::exception& problem) {
            error = sim::storeError(problem);
        }
        handler(std::move(error));
    });
}

void TunnelProviderManager::loadFromPreferences(CompletionHandler handler)
{
    auto backing = backing_;
    sim::onSystemThread([handler = std::move(handler), backing] {
        std::optional<SystemError> error;
        try {
            sim::LockedRoot root;
            error = root.takeFault(sim::FaultOperation::reloadPreferences);
            root.commit();
            const auto& stored = root.preferences();
            if (!error && !stored) error = sim::vpnError(5);
            if (!error) {
                const sim::SavedConfiguration* saved =
                    backing->identifier ? stored->find(*backing->identifier) : nullptr;
                if (!saved) {
                    error = sim::vpnError(6);
                } else {
                    apply(*backing->manager, *saved);
                    backing->revision = stored->revisionOf(*backing->identifier);
                }
            }
        } catch (const std::exception& problem) {
            error = sim::storeError(problem);
        }
        handler(std::move(error));
    });
}

}  // namespace platform::ne
