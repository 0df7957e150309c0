#include "platform/sim/state/sim_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "platform/files.h"
#include "platform/sim/state/sim_root.h"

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

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Descriptor() { reset(); }
    int get() const { return fd_; }

private:
    void reset()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

// The store this process last parsed or wrote. The file stays open, so that its inode cannot be
// freed and given to another file that could then pass for it.
struct KnownStore {
    std::string path;
    Descriptor file;
    FileIdentity identity;
    std::shared_ptr<const Preferences> preferences;
};

std::mutex knownMutex;
// Never destroyed: freeing a large store at exit is wasted time, and a system thread may still
// be running then.
std::optional<KnownStore>& known = *new std::optional<KnownStore>;

std::shared_ptr<const Preferences> knownAs(const std::string& path, const FileIdentity& identity)
{
    std::lock_guard guard(knownMutex);
    if (known && known->path == path && known->identity == identity) return known->preferences;
    return nullptr;
}

void remember(const std::string& path, Descriptor file, const FileIdentity& identity,
              std::shared_ptr<const Preferences> preferences)
{
    std::lock_guard guard(knownMutex);
    known.emplace(KnownStore{path, std::move(file), identity, std::move(preferences)});
}

void forget(const std::string& path)
{
    std::lock_guard guard(knownMutex);
    if (known && known->path == path) known.reset();
}

}  // namespace

std::shared_ptr<const Preferences> readPreferences(const std::string& root)
{
    std::string path = preferencesPath(root);
    // Non-blocking, or opening a FIFO would wait for a writer.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0) {
        if (!platform::files::fileExists(path)) return std::make_shared<const Preferences>();
        return nullptr;
    }
    struct stat before;
    if (::fstat(file.get(), &before) != 0 || !S_ISREG(before.st_mode)) return nullptr;
    FileIdentity identity(before);
    if (auto reused = knownAs(path, identity)) return reused;
    auto bytes = platform::files::readToEnd(file.get(), static_cast<std::size_t>(before.st_size));
    if (!bytes) return nullptr;
    auto parsed = Preferences::read(*bytes);
    if (!parsed) return nullptr;
    auto preferences = std::make_shared<const Preferences>(std::move(*parsed));
    // Kept only when the file did not change while it was read.
    struct stat after;
    if (::fstat(file.get(), &after) == 0 && FileIdentity(after) == identity)
        remember(path, std::move(file), identity, preferences);
    return preferences;
}

json::Value readSectionFile(const std::string& root, const char* name)
{
    if (auto bytes = platform::files::readWholeFile(sectionPath(root, name))) {
        try {
            json::Value document = json::read(*bytes);
            if (document.is_object()) return document;
        } catch (const platform::SystemError&) {
        }
    }
    return json::Value::object();
}

namespace {

const std::string& ensured(const std::string& root)
{
    ensureRoot(root);
    return root;
}

}  // namespace

LockedRoot::LockedRoot() : LockedRoot(rootPath()) {}

LockedRoot::LockedRoot(std::string root) : LockedRoot(std::move(root), LockFile::defaultBound) {}

LockedRoot::LockedRoot(std::string root, std::chrono::milliseconds lockBound)
    : root_(std::move(root)), lock_(lockPath(ensured(root_)), lockBound)
{
}

LockedRoot::~LockedRoot()
{
    try {
        commit();
    } catch (...) {
    }
}

const std::shared_ptr<const Preferences>& LockedRoot::preferences()
{
    if (!preferences_) preferences_ = readPreferences(root_);
    return *preferences_;
}

void LockedRoot::storeConfigurations(std::vector<SavedConfiguration> list)
{
    const auto& stored = preferences();
    auto changed = stored ? std::make_shared<Preferences>(*stored) : std::make_shared<Preferences>();
    if (!changed->replaceConfigurations(std::move(list)) && stored) return;
    store(std::move(changed));
}

void LockedRoot::storeConfiguration(SavedConfiguration configuration)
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

void LockedRoot::store(std::shared_ptr<const Preferences> changed)
{
    std::string path = preferencesPath(root_);
    std::string bytes = changed->write();
    // Until the write is known to be in place, nothing this process holds may pass for the file.
    forget(path);
    removeStaleTemporaries(root_);
    writeFileAtomically(path, bytes);
    preferences_ = changed;
    // Under the lock the file is the one just written, whose content this process knows.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info;
    if (file.get() >= 0 && ::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode) &&
        static_cast<std::size_t>(info.st_size) == bytes.size())
        remember(path, std::move(file), FileIdentity(info), std::move(changed));
}

template <class Record>
void LockedRoot::commit(Section<Record>& section)
{
    if (!section.value || *section.value == section.stored) return;
    removeStaleTemporaries(root_);
    writeFileAtomically(sectionPath(root_, Record::fileName), json::write(section.value->write()) + "\n");
    section.stored = *section.value;
}

void LockedRoot::commit()
{
    commit(tunnel_);
    commit(extensions_);
    commit(faults_);
    commit(controls_);
}

void LockedRoot::discard()
{
    tunnel_.value.reset();
    extensions_.value.reset();
    faults_.value.reset();
    controls_.value.reset();
}

}  // namespace sim
