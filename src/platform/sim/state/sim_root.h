#pragma once

#include <string>

// Where the simulated system keeps its state: one root directory, mode 0700.
namespace sim {

// NETEXT_SIM_ROOT, else ${XDG_STATE_HOME:-$HOME/.local/state}/netext-sim, with the home directory
// of the account entry when HOME is unset. Absolute, without trailing slashes; empty when there is
// no home directory at all.
std::string rootPath();

// The root holds what the provider runs and what it is told, so an existing one is used only when
// it is a directory of the caller's own that nobody else can write. False when it does not exist;
// throws StateUnavailable, naming it and what is wrong, when it must not be used.
bool trustedRootExists(const std::string& root);

// Creates the root when missing, mode 0700 whatever the umask; throws StateUnavailable when it
// cannot, or when the existing root must not be used.
void ensureRoot(const std::string& root);

// The path as error texts show it: the bytes are kept for the file system, the text must be UTF-8.
std::string displayPath(const std::string& path);

std::string preferencesPath(const std::string& root);
std::string sectionPath(const std::string& root, const std::string& name);
std::string lockPath(const std::string& root);
std::string extensionsDirectory(const std::string& root);
std::string groupContainerPath(const std::string& root, const std::string& appGroupIdentifier);
std::string providerSocketName();
std::string providerReplyPath(const std::string& root);

}  // namespace sim
