#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/sim/atomic_file.h"
#include "platform/system_error.h"

// The state of the simulated system, written only under its exclusive lock.
namespace sim {

namespace json = platform::json;
using platform::SystemError;

SystemError vpnError(std::int64_t code);
SystemError pluginFailedError(const std::string& description);

// System errors as the state keeps them: {"domain", "code", "description"}.
json::Value errorRecord(const SystemError& error);
SystemError errorFrom(const json::Value& record);

// The store as its file holds it: no configurations when it cannot be read or parsed.
struct StoredPreferences {
    std::optional<json::Value> configurations;
    json::Value revisions = json::Value::object();
    std::int64_t lastRevision = 0;
    std::int64_t revisionOf(const std::string& identifier) const;
};

// Reading without the lock, for calls that only read: every file is replaced whole, so each one is
// consistent in itself. Whatever must change goes through a LockedRoot.
StoredPreferences readPreferences(const std::string& root);
// A missing or unreadable section is an empty object.
json::Value readSection(const std::string& root, const std::string& name);
// A connection's status as the tunnel section holds it, when reading it changes nothing: none when
// its record is still to be made, a status script is being stepped through, or the provider has gone.
std::optional<int> settledStatus(const json::Value& tunnel, const std::string& identifier);

// A whole read-modify-write of the simulated system: the lock is taken on construction and held
// until destruction; every file is read again under it and written atomically.
class LockedRoot {
public:
    // Creates the root when missing. Throws std::runtime_error or std::system_error.
    LockedRoot();
    explicit LockedRoot(std::string root);
    LockedRoot(const LockedRoot&) = delete;
    LockedRoot& operator=(const LockedRoot&) = delete;

    const std::string& root() const { return root_; }

    // The store as it was read under the lock, or as this call stored it.
    const StoredPreferences& preferences();
    // The saved configurations in list order, or none when the store cannot be read or parsed.
    const std::optional<json::Value>& configurations();
    // Each entry's revision counts its saves, so a save from a stale copy can be refused.
    std::int64_t revisionOf(const std::string& identifier);
    // Replaces the list (validated by the caller) and bumps the revision of each entry that changed.
    void storeConfigurations(json::Value list);

    // One part of the rest of the simulated state, an object kept in a file of its own, so that a
    // call reads only what it needs: "faults", "tunnel" (the connections and the running
    // provider), "extensions", "controls". A missing or unreadable file is an empty object.
    json::Value& section(const std::string& name);
    // Writes every section that changed; called by the destructor too, where failures are dropped.
    void commit();
    // Forgets the changes, for a caller that removed the files itself.
    void discard() { sections_.clear(); }
    ~LockedRoot();

    // The fault set for a platform call, consumed when it fires; --after counts down first.
    std::optional<SystemError> takeFault(const std::string& operation);

    // The connection record of a configuration, created on first use. Connections and the record
    // of the running provider share one section, as every status read needs both.
    json::Value& connection(const std::string& identifier);
    json::Value& provider();
    // Brings the provider record in line with the process: a provider that has gone leaves its
    // connection disconnected, with the last disconnect error set unless it was asked to stop.
    void reconcileProvider();
    // The identifier of the first saved tunnel-provider configuration of the Packet Tunnel.
    std::optional<std::string> packetTunnelConfiguration();

private:
    std::string root_;
    LockFile lock_;
    std::optional<StoredPreferences> preferences_;
    struct Section {
        json::Value value;
        json::Value stored;  // as read, to tell whether it changed
    };
    std::map<std::string, Section> sections_;
};

// Validates one saved configuration in the stored form; the message says what is wrong.
std::optional<std::string> configurationProblem(const json::Value& entry);

std::string newIdentifier();

// Whether the process with this id and start time still runs (and is not a zombie).
bool processAlive(std::int64_t pid, std::int64_t startTime);
// The start time of a process, in clock ticks since boot, or -1.
std::int64_t processStartTime(std::int64_t pid);

}  // namespace sim
