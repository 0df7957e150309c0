#include "platform/sim/state/sim_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <utility>

#include "platform/files.h"
#include "platform/sim/host/descriptor.h"
#include "platform/sim/state/atomic_file.h"

namespace sim {

namespace {

// What tells one file from another, and a file from itself changed: a rename puts a new inode in
// place, a write in place moves the times.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};
    struct timespec changed {};

    explicit FileIdentity(const struct stat& info)
        : device(info.st_dev), inode(info.st_ino), size(info.st_size), modified(info.st_mtim), changed(info.st_ctim)
    {
    }
    bool operator==(const FileIdentity& other) const
    {
        return device == other.device && inode == other.inode && size == other.size &&
               modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
};

// The store this process last parsed or wrote, built, checked with its entries kept as bytes, or
// both. The file stays open, so that its inode cannot be freed and given to another file that
// could then pass for it; the root stays open with it, so that no other root gets its
// descriptor's number.
struct KnownStore {
    Root root;
    Descriptor file;
    FileIdentity identity;
    std::shared_ptr<const Preferences> preferences;
    std::shared_ptr<const StoredPreferences> stored;
};

std::mutex knownMutex;
// Never destroyed: freeing a large store at exit is wasted time, and a system thread may still
// be running then.
std::optional<KnownStore>& known = *new std::optional<KnownStore>;

struct Known {
    std::shared_ptr<const Preferences> preferences;
    std::shared_ptr<const StoredPreferences> stored;
};

Known knownAs(const Root& root, const FileIdentity& identity)
{
    std::lock_guard guard(knownMutex);
    if (known && known->root.fd() == root.fd() && known->identity == identity)
        return {known->preferences, known->stored};
    return {};
}

// Adds what is known of the file to what is known of it already, if it is the same file.
void remember(const Root& root, Descriptor file, const FileIdentity& identity, Known what)
{
    std::lock_guard guard(knownMutex);
    if (known && known->root.fd() == root.fd() && known->identity == identity) {
        if (what.preferences) known->preferences = std::move(what.preferences);
        if (what.stored) known->stored = std::move(what.stored);
        return;
    }
    known.emplace(KnownStore{root, std::move(file), identity, std::move(what.preferences), std::move(what.stored)});
}

void forget(const Root& root)
{
    std::lock_guard guard(knownMutex);
    if (known && known->root.fd() == root.fd()) known.reset();
}

}  // namespace

namespace {

// From this size on a store is mapped rather than copied: below it, copying costs less than
// making and unmaking a map.
constexpr std::size_t mappedFrom = 64 * 1024;

// The store's file, open, with what tells it from another. None for no store yet; for one that
// cannot be read, a file that is not open.
struct OpenStore {
    Descriptor file;
    std::optional<FileIdentity> identity;
};

std::optional<OpenStore> openStore(const Root& root)
{
    // Non-blocking, or opening a FIFO would wait for a writer.
    OpenStore store{Descriptor(::openat(root.fd(), names::preferences, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW)),
                    std::nullopt};
    if (!store.file) {
        if (errno == ENOENT) return std::nullopt;
        return store;
    }
    struct stat info;
    if (::fstat(store.file.get(), &info) == 0 && S_ISREG(info.st_mode)) store.identity.emplace(info);
    return store;
}

// The bytes of an open store, and whether they are the whole file its identity describes: a file
// replaced whole never changes under its reader, so only one written in place reads otherwise. A
// large store is mapped, where it is whole unless it changed while it was read.
std::shared_ptr<const FileBytes> storeBytes(const OpenStore& store, bool& whole)
{
    const auto size = static_cast<std::size_t>(store.identity->size);
    if (size >= mappedFrom)
        if (auto mapped = FileBytes::map(store.file.get(), size)) {
            whole = true;
            return mapped;
        }
    auto bytes = platform::files::readToEnd(store.file.get(), size);
    whole = bytes && bytes->size() == size;
    if (!bytes) return nullptr;
    return std::make_shared<const FileBytes>(std::move(*bytes));
}

// Whether a store read from a map is still the file it was when opened: a copy is checked by its
// size as it is read.
bool unchangedSinceOpened(const OpenStore& store, const FileBytes& bytes)
{
    if (!bytes.mapped()) return true;
    struct stat info;
    return bytes.intact() && ::fstat(store.file.get(), &info) == 0 && FileIdentity(info) == *store.identity;
}

}  // namespace

std::shared_ptr<const Preferences> readPreferences(const Root& root)
{
    auto store = openStore(root);
    if (!store) return std::make_shared<const Preferences>();
    if (!store->identity) return nullptr;
    Known reused = knownAs(root, *store->identity);
    if (reused.preferences) return reused.preferences;
    bool whole = true;
    std::shared_ptr<const FileBytes> file = reused.stored ? reused.stored->file() : nullptr;
    if (!file) {
        file = storeBytes(*store, whole);
        if (!file) return nullptr;
    }
    auto parsed = Preferences::read(file->view());
    if (!parsed) return nullptr;
    whole = whole && unchangedSinceOpened(*store, *file);
    auto preferences = std::make_shared<const Preferences>(std::move(*parsed));
    if (whole) remember(root, std::move(store->file), *store->identity, {preferences, nullptr});
    return preferences;
}

std::shared_ptr<const Preferences> readPreferences(const Root& root, EntrySink& entries)
{
    auto store = openStore(root);
    if (!store) return std::make_shared<const Preferences>();
    if (!store->identity) return nullptr;
    Known reused = knownAs(root, *store->identity);
    if (reused.preferences) {
        for (const auto& configuration : reused.preferences->configurations)
            entries.add(SavedConfiguration(configuration), {});
        return reused.preferences;
    }
    std::shared_ptr<const FileBytes> file = reused.stored ? reused.stored->file() : nullptr;
    bool whole = false;
    if (!file) {
        file = storeBytes(*store, whole);
        if (!file) return nullptr;
    }
    entries.keep(file);
    // The same reading keeps the entries' places, for a save that may follow in this process.
    std::optional<StoredPreferences::Reading> reading;
    if (whole && entries.takesStoredEntries()) reading.emplace(file, &entries);
    EntrySink& sink = reading ? static_cast<EntrySink&>(*reading) : entries;
    auto parsed = Preferences::read(file->view(), sink);
    if (!parsed) return nullptr;
    if (reading && unchangedSinceOpened(*store, *file))
        if (auto stored = std::move(*reading).finished(*parsed))
            remember(root, std::move(store->file), *store->identity,
                     {nullptr, std::make_shared<const StoredPreferences>(std::move(*stored))});
    if (!parsed->storedRevisions.empty()) parsed->file = std::move(file);
    return std::make_shared<const Preferences>(std::move(*parsed));
}

namespace {

std::shared_ptr<const StoredPreferences> readStoredPreferences(const Root& root)
{
    auto store = openStore(root);
    if (!store) return std::make_shared<const StoredPreferences>();
    if (!store->identity) return nullptr;
    if (auto reused = knownAs(root, *store->identity).stored) return reused;
    bool whole = false;
    auto bytes = storeBytes(*store, whole);
    if (!bytes) return nullptr;
    auto read = StoredPreferences::read(bytes);
    if (!read) return nullptr;
    auto stored = std::make_shared<const StoredPreferences>(std::move(*read));
    if (whole && unchangedSinceOpened(*store, *bytes))
        remember(root, std::move(store->file), *store->identity, {nullptr, stored});
    return stored;
}

}  // namespace

std::optional<std::string> readSectionBytes(const Root& root, const char* name)
{
    return readFileBelow(root.fd(), names::section(name));
}

TunnelState readTunnelFor(const Root& root, const std::string& identifier)
{
    return TunnelState::fromFile(readSectionBytes(root, TunnelState::fileName).value_or(std::string()), &identifier);
}

json::Value readSectionFile(const Root& root, const char* name)
{
    auto bytes = readSectionBytes(root, name);
    if (!bytes) return json::Value::object();
    try {
        json::Value document = json::read(*bytes);
        return document.is_object() ? document : json::Value::object();
    } catch (const platform::SystemError&) {
        // A record that was never written whole reads as its defaults, as a missing one does.
        return json::Value::object();
    }
}

const std::shared_ptr<const Preferences>& State::preferences()
{
    if (!preferences_) preferences_ = readPreferences(root_);
    return *preferences_;
}

void State::storeConfigurations(std::vector<SavedConfiguration> list)
{
    const auto& stored = preferences();
    auto changed = stored ? std::make_shared<Preferences>(*stored) : std::make_shared<Preferences>();
    if (!changed->replaceConfigurations(std::move(list)) && stored) return;
    store(std::move(changed));
}

const std::shared_ptr<const StoredPreferences>& State::storedPreferences()
{
    if (!stored_) stored_ = readStoredPreferences(root_);
    return *stored_;
}

std::shared_ptr<const Preferences> State::preferencesFor(const std::optional<std::string>& identifier)
{
    if (!preferences_)
        if (const auto& stored = storedPreferences())
            return std::make_shared<const Preferences>(stored->withOnly(identifier));
    return preferences();
}

std::int64_t State::revisionOf(const std::string& identifier)
{
    if (!preferences_ && stored_ && *stored_) return (*stored_)->revisionOf(identifier);
    const auto& whole = preferences();
    return whole ? whole->revisionOf(identifier) : 0;
}

void State::storeConfiguration(SavedConfiguration configuration)
{
    if (!preferences_)
        if (const auto& stored = storedPreferences()) {
            auto changed = stored->put(configuration);
            if (!changed) return;
            auto kept = std::make_shared<const StoredPreferences>(std::move(*changed));
            writeStore(kept->bytes(), nullptr, kept);
            stored_ = std::move(kept);
            return;
        }
    const auto& stored = preferences();
    if (stored) {
        const SavedConfiguration* existing = stored->find(configuration.identifier);
        if (existing && *existing == configuration) return;
    }
    // The copy is only made for a write, which costs as much.
    auto changed = stored ? std::make_shared<Preferences>(*stored) : std::make_shared<Preferences>();
    changed->putConfiguration(std::move(configuration));
    store(std::move(changed));
}

void State::store(std::shared_ptr<const Preferences> changed)
{
    writeStore(changed->write(), changed, nullptr);
    preferences_ = std::move(changed);
    stored_.reset();
}

void State::writeStore(std::string_view bytes, std::shared_ptr<const Preferences> preferences,
                       std::shared_ptr<const StoredPreferences> stored)
{
    // Until the write is known to be in place, nothing this process holds may pass for the file.
    forget(root_);
    sweepOnce();
    writeFileAtomically(root_.fd(), names::preferences, bytes, root_.shown());
    // Under the lock the file is the one just written, whose content this process knows.
    Descriptor file(::openat(root_.fd(), names::preferences, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    struct stat info;
    if (file && ::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::size_t>(info.st_size) == bytes.size())
        remember(root_, std::move(file), FileIdentity(info), {std::move(preferences), std::move(stored)});
}

void State::sweepOnce()
{
    if (swept_) return;
    // Every writer of these files holds the lock, so a temporary of one is what a killed writer left.
    removeStaleTemporaries(root_.fd(), replacedFiles());
    swept_ = true;
}

template <class Record>
void State::commit(Section<Record>& section)
{
    if (!section.value || *section.value == section.stored) return;
    const std::string name = names::section(Record::fileName);
    sweepOnce();
    writeFileAtomically(root_.fd(), name, json::write(section.value->write()) + "\n", root_.shown());
    section.stored = *section.value;
}

void State::commit()
{
    commit(tunnel_);
    commit(extensions_);
    commit(faults_);
    commit(controls_);
}

}  // namespace sim
