#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/sim/state/controls.h"
#include "platform/sim/state/extension_service.h"
#include "platform/sim/state/faults.h"
#include "platform/sim/state/saved_configuration.h"
#include "platform/sim/state/sim_root.h"
#include "platform/sim/state/state_errors.h"
#include "platform/sim/state/tunnel_state.h"

// The state of the simulated system under its root: the store of saved configurations and one
// file per record of the rest, each written only under the root's exclusive lock.
namespace sim {

// Reading without the lock, for calls that only read: every file is replaced whole, so each one is
// consistent in itself. Whatever must change goes through a transaction.
// The store: empty when there is none yet, null when it cannot be read or parsed. A process reads
// the same file once: what it parsed, or wrote itself, is kept with the file's identity and
// reused while the root still holds that very file, unchanged.
std::shared_ptr<const Preferences> readPreferences(const Root& root);
// The same for a reader that takes the entries one by one (see Preferences::read): the result
// may hold no configurations, and on null whatever `entries` was given is to be dropped.
std::shared_ptr<const Preferences> readPreferences(const Root& root, EntrySink& entries);
// A missing or unreadable file is an empty object.
json::Value readSectionFile(const Root& root, const char* name);
// The bytes of a record's file: none when it is missing or cannot be read.
std::optional<std::string> readSectionBytes(const Root& root, const char* name);
// A record that reads its file's bytes itself does so in one pass; the others read a document.
template <class Record>
Record readRecord(const Root& root)
{
    if constexpr (requires(std::string_view file) { Record::fromFile(file); })
        return Record::fromFile(readSectionBytes(root, Record::fileName).value_or(std::string()));
    else
        return Record::read(readSectionFile(root, Record::fileName));
}
// The tunnel state with this one connection of all, as a call for one configuration needs it.
TunnelState readTunnelFor(const Root& root, const std::string& identifier);

// The typed state of one transaction (see transaction.h): each record is read again under the
// lock at its first use, and commit() writes those that changed.
class State {
public:
    explicit State(Root root) : root_(std::move(root)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    const Root& root() const { return root_; }

    // The store as read under the lock, or as this transaction stored it; null when it cannot be read.
    const std::shared_ptr<const Preferences>& preferences();
    // The same with only the first entry of the identifier built, and only its revision, for a
    // call on that one entry: the others are checked, not built.
    std::shared_ptr<const Preferences> preferencesFor(const std::optional<std::string>& identifier);
    // The identifier's revision in the store as it stands in this transaction.
    std::int64_t revisionOf(const std::string& identifier);
    // Replaces the list (validated by the caller), writing only when anything changed or the
    // store could not be read before.
    void storeConfigurations(std::vector<SavedConfiguration> list);
    // Replaces the entry of its identifier, or appends it; the same rule for writing. Unless this
    // transaction works on the whole store, it builds that entry alone and writes the others'
    // bytes as they were.
    void storeConfiguration(SavedConfiguration configuration);

    TunnelState& tunnel() { return tunnel_.get(root_); }
    ExtensionService& extensions() { return extensions_.get(root_); }
    Faults& faults() { return faults_.get(root_); }
    Controls& controls() { return controls_.get(root_); }

    // The fault armed for a platform call, when it fires now.
    std::optional<SystemError> takeFault(FaultOperation operation) { return faults().take(operation); }
    bool reconcileProvider() { return tunnel().reconcileProvider(); }

    // Writes every record that changed. Throws std::system_error. The transaction calls it once
    // its work has succeeded; work calls it itself only where a step outside the state must
    // follow the write (an extension copy that is rolled back when the write fails).
    void commit();

private:
    template <class Record>
    struct Section {
        std::optional<Record> value;
        Record stored;  // as read, to tell whether it changed
        Record& get(const Root& root)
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
    // Null when the store cannot be read, or its entries' bytes not told.
    const std::shared_ptr<const StoredPreferences>& storedPreferences();
    void store(std::shared_ptr<const Preferences> changed);
    void writeStore(std::string_view bytes, std::shared_ptr<const Preferences> preferences,
                    std::shared_ptr<const StoredPreferences> stored);
    void sweepOnce();

    Root root_;
    bool swept_ = false;
    // Once the whole store is read, it alone is what this transaction works on.
    std::optional<std::shared_ptr<const Preferences>> preferences_;
    std::optional<std::shared_ptr<const StoredPreferences>> stored_;
    Section<TunnelState> tunnel_;
    Section<ExtensionService> extensions_;
    Section<Faults> faults_;
    Section<Controls> controls_;
};

}  // namespace sim
