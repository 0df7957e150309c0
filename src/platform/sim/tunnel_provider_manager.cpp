#include "platform/network_extension.h"

#include "platform/sim/host/system_thread.h"
#include "platform/sim/load_arena.h"
#include "platform/sim/manager_backing.h"
#include "platform/sim/state/transaction.h"

namespace platform::ne {

namespace {

// The manager's properties in the stored form; the identifier is set by the save.
sim::SavedConfiguration modelledMembers(const ManagerProperties& manager)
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

ManagerProperties propertiesOf(sim::SavedConfiguration&& saved)
{
    ManagerProperties properties;
    properties.localizedDescription = std::move(saved.localizedDescription).value_or("");
    properties.enabled = saved.enabled.value_or(false);
    properties.onDemandEnabled = saved.onDemandEnabled.value_or(false);
    properties.onDemandRules = std::move(saved.onDemandRules);
    if (auto& protocol = saved.protocol)
        properties.protocolConfiguration =
            VpnProtocol{std::move(protocol->className), std::move(protocol->providerBundleIdentifier),
                        std::move(protocol->serverAddress), std::move(protocol->providerConfiguration)};
    return properties;
}

// The saved values in place of the manager's, and of an entry it has not made into properties yet.
void apply(TunnelProviderManager& manager, ManagerBacking& backing, sim::SavedConfiguration&& saved)
{
    backing.propertiesMade();
    manager.properties() = propertiesOf(std::move(saved));
}

// Makes a manager that a system thread may keep alive.
TunnelProviderManager::Pointer managerWith(std::shared_ptr<ManagerBacking> backing)
{
    auto manager = std::make_shared<TunnelProviderManager>(backing);
    backing->self = manager;
    return manager;
}

// One manager for each saved configuration, made as the store's reader finds the entry: loading
// keeps no list of entries beside the managers, and makes no properties. The managers share the
// file their entries are in, and each makes its own properties at first use.
class ManagerList final : public sim::EntrySink {
public:
    std::vector<TunnelProviderManager::Pointer> managers;

    bool takesStoredEntries() const override { return true; }
    void keep(std::shared_ptr<const sim::FileBytes> file) override
    {
        load_->file = std::move(file);
        // Bounds that no store exceeds, by the shortest entry there is: as a large block, it is
        // mapped, and only what the managers take is ever touched.
        managers.reserve(load_->file->size() / std::string_view(R"({"identifier":"x"},)").size() + 1);
    }
    void add(sim::SavedConfiguration&& saved, std::string_view stored) override
    {
        auto made = std::allocate_shared<ManagerBacking>(FromLoad<ManagerBacking>(arena_));
        ManagerBacking& backing = *made;
        backing.identifier = std::move(saved.identifier);
        backing.loadedBy(load_);
        auto manager =
            std::allocate_shared<TunnelProviderManager>(FromLoad<TunnelProviderManager>(arena_), std::move(made));
        backing.self = manager;
        if (stored.empty()) {
            apply(*manager, backing, std::move(saved));
        } else {
            backing.storedEntry = stored;
            if (saved.isTunnelProvider() && saved.protocol->providerBundleIdentifier)
                backing.storedProviderBundle =
                    std::make_unique<const std::string>(std::move(*saved.protocol->providerBundleIdentifier));
        }
        managers.push_back(std::move(manager));
    }
    void clear() override { managers.clear(); }

    // The managers, once the store they came from is read whole: the revisions follow the list
    // in the file.
    std::vector<TunnelProviderManager::Pointer> finished(std::shared_ptr<const sim::Preferences> stored) &&
    {
        load_->preferences = std::move(stored);
        return std::move(managers);
    }

private:
    std::shared_ptr<ManagerBacking::Load> load_ = std::make_shared<ManagerBacking::Load>();
    std::shared_ptr<LoadArena> arena_ = std::make_shared<LoadArena>();
};

using Loaded = std::pair<std::optional<std::vector<TunnelProviderManager::Pointer>>, std::optional<SystemError>>;

Loaded loadedFrom(const std::shared_ptr<const sim::Preferences>& stored, ManagerList& list,
                  std::optional<SystemError> error)
{
    if (!stored) return {std::nullopt, error ? error : sim::vpnError(5)};
    return {std::move(list).finished(stored), std::move(error)};
}

// Loading under the lock, for a fault to take or count down.
Loaded loadTakingFault(const sim::Root& root)
{
    ManagerList list;
    auto loaded = sim::transact(root, sim::Wait::bounded, [&](sim::State& state) {
        auto fault = state.takeFault(sim::FaultOperation::loadAllPreferences);
        const auto& stored = state.preferences();
        if (stored)
            for (const auto& saved : stored->configurations) list.add(sim::SavedConfiguration(saved), {});
        return std::make_pair(fault, stored);
    });
    if (!loaded.ok()) return {std::nullopt, loaded.error()};
    return loadedFrom(loaded.value().second, list, loaded.value().first);
}

// Makes `modelled` what the save leaves in the store: a new configuration, given its identifier,
// or the backing's own with what the manager does not model kept; the error when the backing's
// copy is stale.
std::optional<SystemError> saveOver(const sim::Preferences& stored, ManagerBacking& backing,
                                    std::optional<std::string>& identifier, sim::SavedConfiguration& modelled)
{
    if (!identifier) {
        modelled.identifier = sim::newIdentifier();
        identifier = modelled.identifier;
        return std::nullopt;
    }
    modelled.identifier = *identifier;
    const sim::SavedConfiguration* existing = stored.find(*identifier);
    if (!existing || stored.revisionOf(existing->identifier) != backing.revision()) return sim::vpnError(4);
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
ManagerProperties& TunnelProviderManager::properties()
{
    if (!properties_) {
        if (!backing_->storedEntry.empty()) {
            // The store's reader checked the entry, so it reads back whole.
            properties_ =
                std::make_unique<ManagerProperties>(propertiesOf(sim::readStoredEntry(backing_->storedEntry)));
            backing_->propertiesMade();
        } else {
            properties_ = std::make_unique<ManagerProperties>();
        }
    }
    return *properties_;
}

bool TunnelProviderManager::isTunnelProviderFor(std::string_view bundleIdentifier) const
{
    if (!properties_ && !backing_->storedEntry.empty())
        return backing_->storedProviderBundle && *backing_->storedProviderBundle == bundleIdentifier;
    const auto& protocol = properties().protocolConfiguration;
    return protocol && protocol->isTunnelProviderProtocol() && protocol->providerBundleIdentifier == bundleIdentifier;
}

Connection& TunnelProviderManager::connection()
{
    if (!connection_) connection_ = std::make_unique<Connection>(backing_);
    return *connection_;
}

void TunnelProviderManager::loadAllFromPreferences(LoadAllHandler handler)
{
    Loaded loaded;
    try {
        // Only a fault to take or count down makes loading a write; else it needs no lock, and no
        // root is made for it.
        auto root = sim::existingRoot();
        if (root && sim::readRecord<sim::Faults>(*root).contains(sim::FaultOperation::loadAllPreferences)) {
            sim::onSystemThread([handler = std::move(handler), root = *root] {
                Loaded loaded;
                try {
                    loaded = loadTakingFault(root);
                } catch (...) {
                    loaded = {std::nullopt, sim::currentFailure()};
                }
                handler(std::move(loaded.first), std::move(loaded.second));
            });
            return;
        }
        ManagerList list;
        loaded = loadedFrom(root ? sim::readPreferences(*root, list) : std::make_shared<const sim::Preferences>(), list,
                            std::nullopt);
    } catch (...) {
        loaded = {std::nullopt, sim::currentFailure()};
    }
    // Read without waiting for anything, so with no thread of its own: the handler comes on the
    // main loop, after the call returned.
    sim::postToMainLoop([handler = std::move(handler), loaded = std::move(loaded)]() mutable {
        handler(std::move(loaded.first), std::move(loaded.second));
    });
}

void TunnelProviderManager::saveToPreferences(CompletionHandler handler)
{
    // The properties as they stand now; the caller may not touch them again until the handler ran.
    auto backing = backing_;
    std::optional<sim::SavedConfiguration> modelled;
    if (properties().protocolConfiguration) modelled = modelledMembers(properties());
    sim::onSystemThread([handler = std::move(handler), backing, modelled = std::move(modelled)]() mutable {
        auto saved = sim::transact(sim::Wait::bounded, [&](sim::State& state) -> std::optional<SystemError> {
            // A fault counts the call even when the save is refused for another reason.
            if (auto fault = state.takeFault(sim::FaultOperation::savePreferences)) return fault;
            // Counted down before the store is touched, so that a count that cannot be kept
            // stores nothing.
            state.commit();
            if (!modelled) return sim::vpnError(1);
            // Of all the entries, only the one saved is built.
            auto stored = state.preferencesFor(backing->identifier);
            if (!stored) return sim::vpnError(5);
            // The backing changes only once the save is done.
            std::optional<std::string> identifier = backing->identifier;
            if (auto stale = saveOver(*stored, *backing, identifier, *modelled)) return stale;
            state.storeConfiguration(std::move(*modelled));
            const std::int64_t revision = state.revisionOf(*identifier);
            backing->identifier = std::move(identifier);
            backing->setRevision(revision);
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
            auto stored = state.preferencesFor(backing->identifier);
            if (!stored) return sim::vpnError(5);
            const sim::SavedConfiguration* saved = backing->identifier ? stored->find(*backing->identifier) : nullptr;
            if (!saved || !manager) return sim::vpnError(6);
            apply(*manager, *backing, sim::SavedConfiguration(*saved));
            backing->setRevision(stored->revisionOf(*backing->identifier));
            return std::nullopt;
        });
        handler(reloaded.ok() ? reloaded.value() : reloaded.error());
    });
}

}  // namespace platform::ne
