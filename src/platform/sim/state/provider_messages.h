#pragma once

#include <string>

#include "platform/json.h"

// The provider messages the system delivered, oldest first, kept apart from the rest of the state
// so that recording one costs an append and reading the state never reads them. Callers hold
// the root's lock.
namespace sim {

void recordProviderMessage(const std::string& root, const std::string& text);
platform::json::Value providerMessages(const std::string& root);

}  // namespace sim
