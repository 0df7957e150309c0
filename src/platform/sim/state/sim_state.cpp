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

// The store this process last parsed or wrote. The file stays open, so that its inode cannot be
// freed and given to another file that could then pass for it; the root stays open with it, so
// that no other root gets its descriptor's number.
struct KnownStore {
    Root root;
    Descriptor file;
    FileIdentity identity;
    std::shared_ptr<const Preferences> preferences;
};

std::mutex knownMutex;
// Never destroyed: freeing a large store at exit is wasted time, and a system thread may still
// be running then.
std::optional<KnownStore>& known = *new std::optional<KnownStore>;

std::shared_ptr<const Preferences> knownAs(const Root& root, const FileIdentity& identity)
{
    std::lock_guard guard(knownMutex);
    if (known && known->root.fd() == root.fd() && known->identity == identity) return known->preferences;
    return nullptr;
}

void remember(const Root& root, Descriptor file, const FileIdentity& identity,
              std::shared_ptr<const Preferences> preferences)
{
    std::lock_guard guard(knownMutex);
    known.emplace(KnownStore{root, std::move(file), identity, std::move(preferences)});
}

void forget(const Root& root)
{
    std::lock_guard guard(knownMutex);
    if (known && known->root.fd() == root.fd()) known.reset();
}

}  // namespace

std::shared_ptr<const Preferences> readPreferences(const Root& root)
{
    // Non-blocking, or opening a FIFO would wait for a writer.
    Descriptor file(::openat(root.fd(), names::preferences, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (!file) {
        if (errno == ENOENT) return std::make_shared<const Preferences>();
        return nullptr;
    }
    struct stat before;
    if (::fstat(file.get(), &before) != 0 || !S_ISREG(before.st_mode)) return nullptr;
    FileIdentity identity(before);
    if (auto reused = knownAs(root, identity)) return reused;
    auto bytes = platform::files::readToEnd(file.get(), static_cast<std::size_t>(before.st_size));
    if (!bytes) return nullptr;
    auto parsed = Preferences::read(*bytes);
    if (!parsed) return nullptr;
    auto preferences = std::make_shared<const Preferences>(std::move(*parsed));
    // Kept only when the file did not change while it was read.
    struct stat after;
    if (::fstat(file.get(), &after) == 0 && FileIdentity(after) == identity)
        remember(root, std::move(file), identity, preferences);
    return preferences;
}

json::Value readSectionFile(const Root& root, const char* name)
{
    auto bytes = readFileBelow(root.fd(), names::section(name));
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

void State::storeConfiguration(SavedConfiguration configuration)
{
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
    std::string bytes = changed->write();
    // Until the write is known to be in place, nothing this process holds may pass for the file.
    forget(root_);
    sweepOnce();
    writeFileAtomically(root_.fd(), names::preferences, bytes, root_.shown());
    preferences_ = changed;
    // Under the lock the file is the one just written, whose content this process knows.
    Descriptor file(::openat(root_.fd(), names::preferences, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    struct stat info;
    if (file && ::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::size_t>(info.st_size) == bytes.size())
        remember(root_, std::move(file), FileIdentity(info), std::move(changed));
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
