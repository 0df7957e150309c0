#pragma once

#include <string>

#include "platform/json.h"
#include "platform/sim/state/sim_root.h"
#include "platform/system_error.h"

// The provider messages the system took, oldest first, kept apart from the rest of the state so
// that recording one costs an append and reading the state never reads them. Each is one line:
// a message delivered, or one the system took on and could not deliver, with its error.
namespace sim {

// Callers hold the root's lock.
void recordProviderMessage(const Root& root, const std::string& text);
// Needs no lock, since a line is appended whole: the failure of a message taken on may be the
// lock itself.
void recordFailedProviderMessage(const Root& root, const std::string& text, const platform::SystemError& error);

// The texts delivered.
platform::json::Value providerMessages(const Root& root);
// [{"message": TEXT, "error": {"domain", "code", "description"}}] for those that failed.
platform::json::Value failedProviderMessages(const Root& root);

}  // namespace sim
