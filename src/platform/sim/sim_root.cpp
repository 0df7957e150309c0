/*
 * Decides where the simulated system's root directory lies, creates it, and derives the paths of
 * the files inside it. The path functions only join strings, so ensureRoot has to run before
 * anything is created under them.
 */
#include "platform/sim/sim_root.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "build_settings.h"
#include "platform/sim/directory_tree.h"

namespace sim {

std::string rootPath()
{
    // A variable set to an empty string counts as unset, here and for the two below.
    if (const char* root = std::getenv("NETEXT_SIM_ROOT"); root && *root) return root;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state) return std::string(state) + "/netext-sim";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/.local/state/netext-sim";
}

void ensureRoot(const std::string& root)
{
    struct stat info;
    // An existing directory is accepted as it is, and its mode is not changed.
    if (::stat(root.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return;
    // Parents as a user's own directories would be; only the root itself is private.
    if (auto slash = root.find_last_of('/'); slash != std::string::npos && slash > 0)
        makeDirectories(root.substr(0, slash), 0755);
    // Another process may create the root between the stat above and this call, so EEXIST is not a
    // failure.
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create the simulated root " + root + ": " + std::strerror(errno));
}

std::string preferencesPath(const std::string& root) { return root + "/preferences.json"; }
std::string sectionPath(const std::string& root, const std::string& name) { return root + "/" + name + ".json"; }
std::string lockPath(const std::string& root) { return root + "/lock"; }
std::string extensionsDirectory(const std::string& root) { return root + "/system-extensions"; }
std::string groupContainerPath(const std::string& root, const std::string& appGroupIdentifier)
{
    return root + "/group-containers/" + appGroupIdentifier;
}
std::string providerSocketName() { return "provider.sock"; }
std::string providerReplyPath(const std::string& root) { return root + "/provider-reply"; }

}  // namespace sim
