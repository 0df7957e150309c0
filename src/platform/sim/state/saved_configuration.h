#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "platform/network_extension.h"

// The saved VPN configurations, as the preferences file holds them.
namespace sim {

namespace json = platform::json;

struct SavedProtocol {
    std::string className;
    std::optional<std::string> providerBundleIdentifier;
    std::optional<std::string> serverAddress;
    std::optional<json::Object> providerConfiguration;
    // What the simulation does not model, kept through every save as the real store keeps it.
    json::Object unmodelled;

    bool operator==(const SavedProtocol&) const = default;
};

struct SavedConfiguration {
    std::string identifier;
    std::optional<std::string> localizedDescription;
    std::optional<bool> enabled;
    std::optional<bool> onDemandEnabled;
    std::optional<json::Value> onDemandRules;
    std::optional<SavedProtocol> protocol;
    json::Object unmodelled;

    bool operator==(const SavedConfiguration&) const = default;

    bool isTunnelProviderFor(const std::string& bundleIdentifier) const;
    bool isTunnelProvider() const;
    // This saved one as a save of `modelled` leaves it: every modelled member taken from there,
    // every other member kept.
    SavedConfiguration savedOver(const SavedConfiguration& modelled) const;

    json::Value write() const;
};

// What is wrong with an entry in the stored form, or none: the reason why the store's reader
// would refuse it, in words for whoever wrote it.
std::optional<std::string> configurationProblem(const json::Value& entry);

std::string newIdentifier();

// An entry from its bytes in a store that the store's reader took whole.
SavedConfiguration readStoredEntry(std::string_view stored);

// Takes the entries of the store one by one, as its reader finds each one whole and valid.
class EntrySink {
public:
    // A sink that takes stored entries gets each one checked but not built, with only its
    // identifier and, when its protocol is a tunnel provider's, that class and its provider
    // bundle; and its bytes in the file (readStoredEntry() builds it), unless the reader could
    // not tell them: then `stored` is empty and the entry whole.
    virtual bool takesStoredEntries() const { return false; }
    // The file that the stored entries' bytes are in, before any entry.
    virtual void keep(std::shared_ptr<const std::string>) {}
    virtual void add(SavedConfiguration&& entry, std::string_view stored) = 0;
    // The list given so far is replaced by one given later in the same file.
    virtual void clear() = 0;

protected:
    ~EntrySink() = default;
};

// Each saved configuration's revision, by identifier in byte order, in one flat list: a store of
// many configurations costs one allocation for each, not three.
class Revisions {
public:
    using Entry = std::pair<std::string, std::int64_t>;

    Revisions() = default;
    Revisions(std::initializer_list<Entry> entries);

    // 0 for an identifier that has none.
    std::int64_t of(std::string_view identifier) const;
    void set(std::string_view identifier, std::int64_t revision);
    const std::vector<Entry>& entries() const { return entries_; }
    bool operator==(const Revisions&) const = default;

    // Revisions given in any order, a later one of an identifier replacing an earlier one and a
    // dropped one (none) taking it away; sorted once they are all given.
    class Gathered {
    public:
        void give(std::string_view identifier, std::optional<std::int64_t> revision);
        void clear() { given_.clear(); }
        Revisions sorted() &&;

    private:
        std::vector<std::pair<std::string, std::optional<std::int64_t>>> given_;
    };

private:
    std::vector<Entry> entries_;
};

// The preferences file: the list in order, and each entry's revision, which counts its saves so
// that a save from a stale copy can be refused.
struct Preferences {
    std::vector<SavedConfiguration> configurations;
    Revisions revisions;
    // One counter for the whole store: an entry removed and set again never gets back a revision
    // that a stale copy still holds.
    std::int64_t lastRevision = 0;
    // The levels of the stored file above each entry (the document and its list): what an entry
    // may nest is what the reader takes less these.
    static constexpr int levelsAboveEntries = 2;
    // A store read by a reader that takes stored entries keeps its revisions as their text in the
    // file instead, read at each revisionOf(): a load looks up one or two of them, if any.
    std::string_view storedRevisions;
    std::shared_ptr<const std::string> file;  // that the text is in

    std::int64_t revisionOf(const std::string& identifier) const;
    const SavedConfiguration* find(const std::string& identifier) const;
    // The first tunnel-provider configuration of the bundle identifier.
    const SavedConfiguration* firstTunnelProviderFor(const std::string& bundleIdentifier) const;

    // Takes the list, bumping the revision of each entry that is new or changed; false when
    // nothing changed, so that nothing needs writing. Costs O(N).
    bool replaceConfigurations(std::vector<SavedConfiguration> list);
    // Sets the entry of its identifier in place, or appends it, bumping its revision; false when
    // it is unchanged. Costs O(N).
    bool putConfiguration(SavedConfiguration configuration);

    // None when the bytes are not a whole, valid store.
    static std::optional<Preferences> read(std::string_view bytes);
    // The same, one pass with the same verdict, handing each entry to `entries` instead of
    // keeping it: for a reader that turns entries into something else and would only copy them.
    // The result holds no configurations; on none, drop whatever `entries` was given.
    static std::optional<Preferences> read(std::string_view bytes, EntrySink& entries);
    std::string write() const;

private:
    static bool read(std::string_view bytes, Preferences& preferences, EntrySink& entries);
};

}  // namespace sim
