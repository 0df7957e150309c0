#pragma once

#include <string>

// Where the simulated system keeps its state: one root directory, mode 0700.
namespace sim {

// NETEXT_SIM_ROOT, else ${XDG_STATE_HOME:-$HOME/.local/state}/netext-sim.
std::string rootPath();

// Creates the root when missing; throws std::runtime_error when it cannot.
void ensureRoot(const std::string& root);

std::string preferencesPath(const std::string& root);
std::string sectionPath(const std::string& root, const std::string& name);
std::string lockPath(const std::string& root);
std::string extensionsDirectory(const std::string& root);
std::string groupContainerPath(const std::string& root, const std::string& appGroupIdentifier);
std::string providerSocketName();
std::string providerReplyPath(const std::string& root);

}  // namespace sim
