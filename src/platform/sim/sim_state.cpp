/*
 * Loads the simulated system's files and writes back what changed while a lock is held. LockedRoot
 * takes the lock on construction, reads preferences on first use and stores a new configuration
 * list at once, while the other sections wait for commit, which the destructor also runs.
 */
#include "platform/sim/sim_state.h"

#include "platform/files.h"
#include "platform/sim/sim_root.h"

namespace sim {

std::optional<Preferences> readPreferences(const std::string& root)
{
    std::string path = preferencesPath(root);
    auto bytes = platform::files::readWholeFile(path);
    if (!bytes) {
        // A missing file is an empty store, while one that exists but cannot be read gives none.
        if (!platform::files::fileExists(path)) return Preferences{};
        return std::nullopt;
    }
    return Preferences::read(*bytes);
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

// Lets the initializer list create the root before the lock file inside it is opened.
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

const std::optional<Preferences>& LockedRoot::preferences()
{
    // The outer optional records that the file was read, the inner one whether that succeeded, so
    // a failed read is not repeated.
    if (!preferences_) preferences_ = readPreferences(root_);
    return *preferences_;
}

void LockedRoot::storeConfigurations(std::vector<SavedConfiguration> list)
{
    preferences();
    auto& stored = *preferences_;
    bool unreadable = !stored;
    if (unreadable) stored.emplace();
    // An unreadable store is written even if the new list changes nothing, for example an empty
    // one, so that a valid file replaces it.
    if (!stored->replaceConfigurations(std::move(list)) && !unreadable) return;
    removeStaleTemporaries(root_);
    writeFileAtomically(preferencesPath(root_), stored->write());
}

template <class Record>
void LockedRoot::commit(Section<Record>& section)
{
    if (!section.value || *section.value == section.stored) return;
    removeStaleTemporaries(root_);
    writeFileAtomically(sectionPath(root_, Record::fileName), json::write(section.value->write()) + "\n");
    // Updated only after the write, so a write that throws leaves the section still due.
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
