#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "platform/network_extension.h"
#include "platform/sim/host/file_bytes.h"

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
    virtual void keep(std::shared_ptr<const FileBytes>) {}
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
    std::shared_ptr<const FileBytes> file;  // that the text is in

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

    // The last revision looked up in the revisions' text, which each lookup walks whole: a load,
    // the save that follows and its reload ask for the same one. Copies share it, as they share
    // the text; it holds the file that the text was in, so that no other text can pass for it.
    struct LookUp {
        std::mutex mutex;
        std::shared_ptr<const FileBytes> file;
        std::string_view text;
        std::string identifier;
        std::int64_t revision = 0;
    };
    std::shared_ptr<LookUp> lastLookUp_ = std::make_shared<LookUp>();
};

// The preferences file as its reader checked it, each entry kept as its bytes there: a call on one
// entry of many builds that one alone, and a save copies the others' bytes as the file holds them.
// Empty when there is no store yet.
class StoredPreferences {
    // Offsets in the file, and in the identifiers, which are held apart because they are kept
    // decoded: a stored identifier may be written with escapes. Only a file below 4 GiB is kept
    // so, in half the memory.
    struct Entry {
        std::uint32_t begin = 0;
        std::uint32_t size = 0;
        std::uint32_t identifierBegin = 0;
        std::uint32_t identifierSize = 0;
    };

public:
    // Records the entries of a reading of `file`, and hands each one on to `also`, if any, which
    // must take stored entries: so that one reading serves both.
    class Reading final : public EntrySink {
    public:
        explicit Reading(std::shared_ptr<const FileBytes> file, EntrySink* also = nullptr);
        bool takesStoredEntries() const override { return true; }
        void keep(std::shared_ptr<const FileBytes> file) override;
        void add(SavedConfiguration&& entry, std::string_view stored) override;
        void clear() override;
        // The store of the file, given what its reading gave; none when the reader could not give
        // an entry's bytes.
        std::optional<StoredPreferences> finished(Preferences read) &&;

    private:
        std::shared_ptr<const FileBytes> file_;
        EntrySink* also_;
        std::vector<Entry> entries_;
        std::string identifiers_;
        bool kept_ = true;
    };

    StoredPreferences();

    // None when the bytes are not a whole, valid store, as Preferences::read() says, or when the
    // reader could not tell its entries' bytes.
    static std::optional<StoredPreferences> read(std::shared_ptr<const FileBytes> file);

    // The store with only the first entry of the identifier built, if it holds one, and only its
    // revision: what a call on that entry needs. None gives no entry at all.
    Preferences withOnly(const std::optional<std::string>& identifier) const;
    std::int64_t revisionOf(const std::string& identifier) const { return header_.revisionOf(identifier); }
    // The store as Preferences::putConfiguration() leaves it, every other entry's bytes unchanged,
    // and its revisions and lastRevision as Preferences::write() writes them; none when the entry
    // is unchanged.
    std::optional<StoredPreferences> put(const SavedConfiguration& configuration) const;

    // The file's bytes.
    std::string_view bytes() const { return file_->view(); }
    const std::shared_ptr<const FileBytes>& file() const { return file_; }

private:
    std::optional<StoredPreferences> spliced(const SavedConfiguration& configuration) const;
    std::string_view entryBytes(const Entry& entry) const { return file_->view().substr(entry.begin, entry.size); }
    std::string_view identifierOf(const Entry& entry) const
    {
        return std::string_view(*identifiers_).substr(entry.identifierBegin, entry.identifierSize);
    }
    const Entry* find(std::string_view identifier) const;
    // The revisions with the identifier's set, as Preferences::write() writes them.
    void appendRevisionsWith(std::string& out, const std::string& identifier, std::int64_t revision) const;

    std::shared_ptr<const FileBytes> file_;
    std::vector<Entry> entries_;
    std::shared_ptr<const std::string> identifiers_;
    // All but the configurations, which it holds none of.
    Preferences header_;
};

}  // namespace sim
