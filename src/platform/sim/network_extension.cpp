/*
 * Keeps manager objects in step with the VPN configurations stored under the simulation's root,
 * and starts, stops, queries and messages the provider process that serves them. A manager and its
 * Connection share one ManagerBacking, so an identifier gained by a first save is at once known to
 * the connection. Preference calls work on a detached thread and answer through their handler,
 * while status, start and stop do their work on the caller's thread. Changes to the stored state
 * are made while a sim::LockedRoot is held, and handlers are called after it has gone out of
 * scope.
 */
#include "platform/network_extension.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include "platform/files.h"
#include "platform/sim/directory_tree.h"
#include "platform/sim/provider_channel.h"
#include "platform/sim/provider_launch.h"
#include "platform/sim/provider_messages.h"
#include "platform/sim/sha256.h"
#include "platform/sim/sim_root.h"
#include "platform/sim/sim_state.h"
#include "platform/utf8.h"

namespace platform::ne {

// What ties a manager object to its saved configuration.
struct ManagerBacking {
    // Empty until a first save assigns one or a load fills it in; afterwards the key to the stored
    // entry and to the connection's record.
    std::optional<std::string> identifier;
    // The store's revision when this manager last loaded or saved. A save is refused once the two
    // differ: a manager that loaded revision 7 gets error 4 if the store has 8 by then, instead of
    // overwriting the newer entry.
    std::int64_t revision = 0;
    // Set by the manager's constructor and not owning: it is valid only as long as the manager
    // lives, however long the backing does.
    TunnelProviderManager* manager = nullptr;
};

namespace {

// Keeps the code of an unreadable store, 5, and appends the exception's text, so the caller can
// still see what went wrong.
SystemError storeError(const std::exception& problem)
{
    SystemError error = sim::vpnError(5);
    error.description += std::string(" ") + problem.what();
    return error;
}

// Handlers of the system run on a thread of their own, as the real service's do.
template <class Work>
void onSystemThread(Work work)
{
    // Nothing joins the thread, so the work must own all it uses: the callers capture handlers,
    // backings and strings by value, never a reference to their own locals.
    std::thread(std::move(work)).detach();
}

// Optional properties that are unset are left out of the entry, not written as null; applyEntry
// relies on this to tell unset from set.
json::Value entryOf(const TunnelProviderManager& manager, const std::string& identifier)
{
    json::Value entry = {{"identifier", identifier},
                         {"localizedDescription", manager.localizedDescription},
                         {"enabled", manager.enabled},
                         {"onDemandEnabled", manager.onDemandEnabled}};
    if (manager.onDemandRules) entry["onDemandRules"] = *manager.onDemandRules;
    if (const auto& protocol = manager.protocolConfiguration) {
        json::Value stored = {{"class", protocol->className}};
        if (protocol->providerBundleIdentifier) stored["providerBundleIdentifier"] = *protocol->providerBundleIdentifier;
        if (protocol->serverAddress) stored["serverAddress"] = *protocol->serverAddress;
        if (protocol->providerConfiguration) stored["providerConfiguration"] = *protocol->providerConfiguration;
        entry["protocol"] = std::move(stored);
    }
    return entry;
}

// The reverse of entryOf, except that the identifier stays with the backing. Optional properties
// the entry lacks are reset, so a reload leaves nothing of the manager's unsaved changes behind.
void applyEntry(TunnelProviderManager& manager, const json::Value& entry)
{
    manager.localizedDescription = entry.value("localizedDescription", std::string());
    manager.enabled = entry.value("enabled", false);
    manager.onDemandEnabled = entry.value("onDemandEnabled", false);
    if (auto rules = entry.find("onDemandRules"); rules != entry.end())
        manager.onDemandRules = *rules;
    else
        manager.onDemandRules.reset();
    manager.protocolConfiguration.reset();
    if (auto found = entry.find("protocol"); found != entry.end()) {
        // Filled from scratch, so a field missing from the stored protocol cannot survive from the
        // one the manager had.
        VpnProtocol protocol;
        protocol.className = found->value("class", std::string());
        if (auto value = found->find("providerBundleIdentifier"); value != found->end())
            protocol.providerBundleIdentifier = value->get<std::string>();
        if (auto value = found->find("serverAddress"); value != found->end())
            protocol.serverAddress = value->get<std::string>();
        if (auto value = found->find("providerConfiguration"); value != found->end())
            protocol.providerConfiguration = value->get<json::Object>();
        manager.protocolConfiguration = std::move(protocol);
    }
}

// The result points into the list, so it holds only while the list is neither changed nor
// destroyed. Null when no entry has the identifier.
const json::Value* findEntry(const json::Value& list, const std::string& identifier)
{
    for (const auto& entry : list)
        if (entry["identifier"] == identifier) return &entry;
    return nullptr;
}

// Empty when there is no list of activated extensions or none matches. A match without a path
// gives an empty string instead, which the caller takes as found.
std::optional<std::string> activatedExtensionPath(sim::LockedRoot& root, const std::string& identifier)
{
    const json::Value& activated = root.section("extensions")["activated"];
    if (!activated.is_array()) return std::nullopt;
    for (const auto& extension : activated)
        if (extension.value("identifier", std::string()) == identifier) return extension.value("path", std::string());
    return std::nullopt;
}

}  // namespace

// The connection gets a copy of backing_, so backing_ has to be declared, and with that
// initialised, before connection_.
TunnelProviderManager::TunnelProviderManager(std::shared_ptr<ManagerBacking> backing)
    : backing_(std::move(backing)), connection_(std::make_unique<Connection>(backing_))
{
    backing_->manager = this;
}

TunnelProviderManager::~TunnelProviderManager() = default;

// The new backing has no identifier, which makes the first save add an entry instead of looking
// for one to replace.
TunnelProviderManager::Pointer TunnelProviderManager::create()
{
    return std::make_shared<TunnelProviderManager>(std::make_shared<ManagerBacking>());
}

Connection& TunnelProviderManager::connection() { return *connection_; }

void TunnelProviderManager::loadAllFromPreferences(LoadAllHandler handler)
{
    onSystemThread([handler = std::move(handler)] {
        std::optional<std::vector<Pointer>> managers;
        std::optional<SystemError> error;
        try {
            sim::StoredPreferences stored;
            // Only a fault to take or count down makes loading a write; else it needs no lock.
            std::string path = sim::rootPath();
            // The lock is also taken when the root does not yet stand as a trusted directory, as
            // there is then nothing to read without it.
            if (sim::trustedRootExists(path) && !sim::readSection(path, "faults").contains("load-all-preferences")) {
                stored = sim::readPreferences(path);
            } else {
                sim::LockedRoot root(path);
                // A fault does not end the load: the preferences are still read, and the handler
                // gets the managers along with the error if there are any to give.
                error = root.takeFault("load-all-preferences");
                stored = root.preferences();
            }
            if (stored.configurations) {
                // Engaged before the loop, so a store with no configurations gives an empty list
                // and no error, while an unreadable one gives error 5.
                managers.emplace();
                for (const auto& entry : *stored.configurations) {
                    auto backing = std::make_shared<ManagerBacking>();
                    backing->identifier = entry["identifier"].get<std::string>();
                    // Taken from the same read as the entry, so a change stored after it shows as
                    // a different revision at the next save.
                    backing->revision = stored.revisionOf(*backing->identifier);
                    auto manager = std::make_shared<TunnelProviderManager>(backing);
                    applyEntry(*manager, entry);
                    managers->push_back(std::move(manager));
                }
            } else if (!error) {
                error = sim::vpnError(5);
            }
        } catch (const std::exception& problem) {
            // Drops the managers made before the throw: the handler gets an error, not part of the
            // list.
            managers.reset();
            error = storeError(problem);
        }
        // Outside the try block, so an exception from the handler is never taken for a store
        // failure, nor the handler called a second time.
        handler(std::move(managers), std::move(error));
    });
}

// Adds the configuration, or replaces the entry the manager came from. Error 1 means it has no
// protocol, 4 that its entry is gone or has changed since, 5 that the store could not be used.
void TunnelProviderManager::saveToPreferences(CompletionHandler handler)
{
    // The properties as they stand now; the caller may not touch them again until the handler ran.
    auto backing = backing_;
    std::optional<json::Value> entry;
    if (protocolConfiguration) entry = entryOf(*this, backing->identifier.value_or(""));
    onSystemThread([handler = std::move(handler), backing, entry = std::move(entry)]() mutable {
        std::optional<SystemError> error;
        try {
            sim::LockedRoot root;
            error = root.takeFault("save-preferences");
            // Checked after the fault is taken, so a planned fault wins over a missing protocol
            // and is used up by this call.
            if (!error && !entry) error = sim::vpnError(1);
            const auto& stored = root.configurations();
            if (!error && !stored) error = sim::vpnError(5);
            if (!error) {
                // Edited as a copy, so a refused save leaves the root's own list as it was.
                json::Value list = *stored;
                if (backing->identifier) {
                    bool replaced = false;
                    for (auto& existing : list) {
                        if (existing["identifier"] != *backing->identifier) continue;
                        // Changed since this manager read it: leaving the loop with nothing
                        // replaced gives error 4, just as when the entry is gone.
                        if (root.revisionOf(*backing->identifier) != backing->revision) break;
                        existing = *entry;
                        replaced = true;
                        break;
                    }
                    if (!replaced) error = sim::vpnError(4);
                } else {
                    // The entry was built with an empty identifier, as there was none yet; the
                    // real one is filled in before it joins the list.
                    std::string identifier = sim::newIdentifier();
                    (*entry)["identifier"] = identifier;
                    list.push_back(*entry);
                    backing->identifier = identifier;
                }
                if (!error) {
                    root.storeConfigurations(std::move(list));
                    // Read back under the same lock, so no other save can come between, and the
                    // manager can save again without a reload.
                    backing->revision = root.revisionOf(*backing->identifier);
                }
            }
        } catch (const std::exception& problem) {
            error = storeError(problem);
        }
        handler(std::move(error));
    });
}

// Writes the stored properties into the manager from the system thread, so the caller must keep
// the manager alive and leave it alone until the handler ran. Error 6 means that it was never
// saved or its entry is gone; the properties then stay as they were.
void TunnelProviderManager::loadFromPreferences(CompletionHandler handler)
{
    auto backing = backing_;
    onSystemThread([handler = std::move(handler), backing] {
        std::optional<SystemError> error;
        try {
            sim::LockedRoot root;
            error = root.takeFault("reload-preferences");
            const auto& stored = root.configurations();
            if (!error && !stored) error = sim::vpnError(5);
            if (!error) {
                const json::Value* entry = backing->identifier ? findEntry(*stored, *backing->identifier) : nullptr;
                if (!entry) {
                    error = sim::vpnError(6);
                } else {
                    applyEntry(*backing->manager, *entry);
                    // Moves the manager on to the stored revision, so after a save refused with 4,
                    // a reload lets the next one through.
                    backing->revision = root.revisionOf(*backing->identifier);
                }
            }
        } catch (const std::exception& problem) {
            error = storeError(problem);
        }
        handler(std::move(error));
    });
}

Connection::Connection(std::shared_ptr<ManagerBacking> backing) : backing_(std::move(backing)) {}

// 0 stands for a manager never saved or a state that cannot be read. Otherwise a settled status is
// used, then a script's next value, then the recorded status, with 1 for a record that has none
// yet.
int Connection::status()
{
    if (!backing_->identifier) return 0;
    try {
        // The usual read changes nothing and so takes no lock.
        std::string path = sim::rootPath();
        if (sim::trustedRootExists(path))
            if (auto settled = sim::settledStatus(sim::readSection(path, "tunnel"), *backing_->identifier)) return *settled;
        sim::LockedRoot root(path);
        json::Value& record = root.connection(*backing_->identifier);
        json::Value& script = record["script"];
        if (script.is_array() && !script.empty()) {
            int value = script.front().get<int>();
            // Each read uses up one value, but the last one stays: a script of 2, 3 gives 2, then
            // 3, and 3 from then on.
            if (script.size() > 1) {
                script.erase(script.begin());
            }
            return value;
        }
        // Done before the status is read: the record is a reference into the root's state, so what
        // this changes there is seen below.
        root.reconcileProvider();
        return record.value("status", 1);
    } catch (const std::exception&) {
        return 0;
    }
}

// True means the request was accepted, not that a tunnel is up. A provider that is not activated
// or cannot be launched still gives true, with status 1 and a disconnectError in the record for
// fetchLastDisconnectError. False comes with an error set.
bool Connection::startVPNTunnel(const std::map<std::string, std::string>& options, std::optional<SystemError>& error)
{
    if (!backing_->identifier) {
        error = sim::vpnError(1);
        return false;
    }
    const TunnelProviderManager& manager = *backing_->manager;
    std::optional<sim::LaunchedProvider> launched;
    std::string launchDocument;
    try {
        sim::LockedRoot root;
        json::Value& record = root.connection(*backing_->identifier);
        // Counted ahead of the fault and the checks below, so refused starts count too.
        record["startCalls"] = record.value("startCalls", 0) + 1;
        // Options are recorded by length and digest, not by content: the value "abc" leaves a
        // length of 3 and 64 hex digits.
        json::Value recorded = json::Value::object();
        for (const auto& [key, bytes] : options)
            recorded[key] = {{"length", bytes.size()}, {"sha256", sim::sha256Hex(bytes)}};
        record["lastStartOptions"] = recorded;
        if (auto fault = root.takeFault("start-tunnel")) {
            error = std::move(fault);
            return false;
        }
        // The script supplies this connection's statuses, so no provider is launched, and the
        // manager need not be enabled.
        if (record["script"].is_array() && !record["script"].empty()) return true;
        if (!manager.enabled) {
            error = sim::vpnError(2);
            return false;
        }
        root.reconcileProvider();
        json::Value& provider = root.provider();
        if (provider.contains("pid")) {
            // A new start replaces whatever provider still runs.
            ::kill(static_cast<pid_t>(provider["pid"].get<std::int64_t>()), SIGKILL);
            // Cleared at once because the returns below, for a missing extension or a failed
            // launch, record no new process; the old pid would otherwise go on naming the one just
            // killed.
            provider.erase("pid");
            provider.erase("startTime");
        }
        // Holds from here on for a successful launch; the two failures below set it back to 1.
        record["status"] = 2;
        std::string extensionIdentifier =
            manager.protocolConfiguration ? manager.protocolConfiguration->providerBundleIdentifier.value_or("") : "";
        auto path = activatedExtensionPath(root, extensionIdentifier);
        if (!path) {
            record["status"] = 1;
            record["disconnectError"] = sim::errorRecord(
                sim::pluginFailedError("No activated system extension provides " + extensionIdentifier + "."));
            return true;
        }
        // The executable bears the bundle identifier's name, whatever the bundle is called: a path
        // of /x/T and identifier a.b give /x/T/Contents/MacOS/a.b.
        std::string executable = *path + "/Contents/MacOS/" + extensionIdentifier;
        launched = sim::launchDetached(executable, root.root());
        if (!launched) {
            record["status"] = 1;
            record["disconnectError"] =
                sim::errorRecord(sim::pluginFailedError("The Packet Tunnel provider could not be launched."));
            return true;
        }
        // The same token goes into the provider's record and its launch document, so the provider
        // can tell whether the record is still about its own launch.
        std::int64_t launch = sim::newLaunchToken();
        provider.erase("nextLaunch");
        provider["pid"] = launched->pid;
        provider["startTime"] = launched->startTime;
        provider["identifier"] = *backing_->identifier;
        provider["launch"] = launch;
        provider["stopping"] = false;
        json::Value document = {{"launch", launch}, {"identifier", *backing_->identifier}};
        json::Value handed = json::Value::object();
        // The document is JSON and needs text, so bytes that are not valid UTF-8 are replaced
        // here. The digest recorded above is of the raw bytes and need not match what the provider
        // receives in that case.
        for (const auto& [key, bytes] : options) handed[key] = utf8::decodeLossy(bytes);
        document["options"] = std::move(handed);
        if (manager.protocolConfiguration && manager.protocolConfiguration->providerConfiguration)
            document["providerConfiguration"] = *manager.protocolConfiguration->providerConfiguration;
        launchDocument = json::write(document);
    } catch (const std::exception& problem) {
        error = storeError(problem);
        return false;
    }
    // Outside the lock: the provider reads its pipe to the end before it takes the lock.
    if (launched) sim::sendLaunchDocument(*launched, launchDocument);
    return true;
}

// Has no way to report a failure, so one that reaches the state is dropped. The call is counted
// even when a script or the lack of a provider leaves nothing to stop.
void Connection::stopVPNTunnel()
{
    if (!backing_->identifier) return;
    try {
        sim::LockedRoot root;
        json::Value& record = root.connection(*backing_->identifier);
        record["stopCalls"] = record.value("stopCalls", 0) + 1;
        if (record["script"].is_array() && !record["script"].empty()) return;
        root.reconcileProvider();
        json::Value& provider = root.provider();
        // One provider record serves all configurations, so the identifier is compared: stopping
        // one connection must not end a provider that was started for another.
        if (provider.contains("pid") &&
            provider.value("identifier", std::string()) == *backing_->identifier) {
            // Recorded with the lock held and before the signal, so the provider cannot take the
            // lock and find its stop not yet noted.
            provider["stopping"] = true;
            record["status"] = 5;
            ::kill(static_cast<pid_t>(provider["pid"].get<std::int64_t>()), SIGTERM);
        } else {
            // No provider runs for this configuration, so there is no shutdown to wait for and it
            // goes straight to 1.
            record["status"] = 1;
        }
    } catch (const std::exception&) {
    }
}

// The handler gets no error both when none is recorded and when the state could not be read.
void Connection::fetchLastDisconnectError(DisconnectErrorHandler handler)
{
    auto backing = backing_;
    onSystemThread([handler = std::move(handler), backing] {
        std::optional<SystemError> error;
        try {
            if (backing->identifier) {
                sim::LockedRoot root;
                // Comes before the read, so an error it records for this connection is already in
                // the answer.
                root.reconcileProvider();
                const json::Value& stored = root.connection(*backing->identifier)["disconnectError"];
                if (stored.is_object()) error = sim::errorFrom(stored);
            }
        } catch (const std::exception&) {
        }
        handler(std::move(error));
    });
}

// Goes by the manager's properties as they stand, so a protocol that was set but not yet saved
// counts.
bool Connection::isTunnelProviderSession() const
{
    const auto& protocol = backing_->manager->protocolConfiguration;
    return protocol && protocol->isTunnelProviderProtocol();
}

// The result tells whether the message was accepted; the reply follows through the handler, which
// is not called after false. In "live" mode the running provider answers, in "file" mode the
// contents of a file do, and any other mode gives no reply.
bool Connection::sendProviderMessage(const std::string& message, std::optional<SystemError>& error,
                                     ResponseHandler handler)
{
    std::string root;
    std::string mode;
    std::optional<std::string> scripted;
    try {
        sim::LockedRoot locked;
        root = locked.root();
        if (auto fault = locked.takeFault("send-provider-message")) {
            // A fault without a domain stands for a refusal that comes with no error object.
            if (!fault->domain.empty()) error = std::move(fault);
            return false;
        }
        mode = locked.section("controls").value("providerReply", std::string("live"));
        if (mode == "live") {
            locked.reconcileProvider();
            if (!locked.provider().contains("pid")) {
                error = sim::vpnError(3);
                return false;
            }
        } else if (mode == "file") {
            // Read when the message is sent, so a later change to the file does not affect this
            // reply. A file that cannot be read gives an empty reply, not a missing one.
            scripted = files::readWholeFile(sim::providerReplyPath(root)).value_or("");
        }
        // Reached in every mode, but only by messages not refused above. The record holds decoded
        // text, while the provider is sent the original bytes.
        sim::recordProviderMessage(root, utf8::decodeLossy(message));
    } catch (const std::exception& problem) {
        error = storeError(problem);
        return false;
    }
    // Starts once the lock is released, so the provider can take it while working on its answer.
    onSystemThread([handler = std::move(handler), root, mode, message, scripted = std::move(scripted)] {
        if (mode != "live") {
            handler(mode == "file" ? scripted : std::nullopt);
            return;
        }
        std::optional<std::string> reply;
        // Declared outside the try block so that the descriptor is closed after an exception as
        // well; below zero means there is none to close.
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
