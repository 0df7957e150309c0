#pragma once

#include <string>

#include "platform/json.h"

// The start request carries secrets: what held them is overwritten once it has served, so freed
// memory does not keep them for the rest of the run.
namespace platform::secret {

// Overwrites every byte the string holds, its spare capacity included, and leaves it empty.
void erase(std::string& bytes);

// Erases every string and number inside the value, and the value itself.
void erase(json::Value& value);

}  // namespace platform::secret
