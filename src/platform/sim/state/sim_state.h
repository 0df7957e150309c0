#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/sim/host/process_identity.h"
#include "platform/sim/state/atomic_file.h"
#include "platform/sim/state/controls.h"
#include "platform/sim/state/extension_service.h"
#include "platform/sim/state/faults.h"
#include "platform/sim/state/saved_configuration.h"
#include "platform/sim/state/state_errors.h"
#include "platform/sim/state/tunnel_state.h"

// The state of the simulated system under its root: the store of saved configurations and one
// file per record of the rest, each written only under the root's exclusive lock.
namespace sim {

// Reading without the lock, for calls that only read: every file is replaced whole, so each one is
// consistent in itself. Whatever must change goes through a LockedRoot.
// The store: empty when there is none yet, null when it cannot be read or parsed. A process reads
// the same file once: what it parsed, or wrote itself, is kept with the file's identity and
// reused while the path still names that very file, unchanged.
std::shared_ptr<const Preferences> readPreferences(const std::string& root);
// A missing or unreadable file is an empty object.
json::Value readSectionFile(const std::string& root, const char* name);
template <class Record>
Record readRecord(const std::string& root)
{
    return Record::read(readSectionFile(root, Record::fileName));
}

// A whole read-modify-write of the simulated system: the lock is taken on construction and held
// until destruction; every file is read again under it, at its first use, and written atomically
// by commit() when it changed.
class LockedRoot {
public:
    // Creates the root when missing. Throws std::runtime_error or std::system_error.
    LockedRoot();
    explicit LockedRoot(std::string root);
    // Waits at most the bound for the lock; a bound of zero only tries it. Throws StoreLocked when
    // it stays busy.
    LockedRoot(std::string root, std::chrono::milliseconds lockBound);
    LockedRoot(const LockedRoot&) = delete;
    LockedRoot& operator=(const LockedRoot&) = delete;
    // Commits what is left, dropping failures: callers that must report them commit first.
    ~LockedRoot();

    const std::string& root() const { return root_; }

    // The store as read under the lock, or as this call stored it; null when it cannot be read.
    const std::shared_ptr<const Preferences>& preferences();
    // Replaces the list (validated by the caller), writing only when anything changed or the
    // store could not be read before.
    void storeConfigurations(std::vector<SavedConfiguration> list);
    // Replaces the entry of its identifier, or appends it; the same rule for writing. Costs one
    // pass over the store, and a write only when it changed.
    void storeConfiguration(SavedConfiguration configuration);

    TunnelState& tunnel() { return tunnel_.get(root_); }
    ExtensionService& extensions() { return extensions_.get(root_); }
    Faults& faults() { return faults_.get(root_); }
    Controls& controls() { return controls_.get(root_); }

    // The fault armed for a platform call, when it fires now.
    std::optional<SystemError> takeFault(FaultOperation operation) { return faults().take(operation); }
    bool reconcileProvider() { return tunnel().reconcileProvider(); }

    // Writes every record that changed. Throws std::system_error.
    void commit();
    // Forgets the changes, for a caller that removed the files itself.
    void discard();

private:
    template <class Record>
    struct Section {
        std::optional<Record> value;
        Record stored;  // as read, to tell whether it changed
        Record& get(const std::string& root)
        {
            if (!value) {
                value = readRecord<Record>(root);
                stored = *value;
            }
            return *value;
        }
    };
    template <class Record>
    void commit(Section<Record>& section);

    std::string root_;
    LockFile lock_;
    void store(std::shared_ptr<const Preferences> changed);

    std::optional<std::shared_ptr<const Preferences>> preferences_;
    Section<TunnelState> tunnel_;
    Section<ExtensionService> extensions_;
    Section<Faults> faults_;
    Section<Controls> controls_;
};

}  // namespace sim
