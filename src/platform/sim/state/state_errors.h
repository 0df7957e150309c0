#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/system_error.h"

// The errors the simulated system reports, and the one form in which its files keep a system error.
namespace sim {

using platform::SystemError;

SystemError vpnError(std::int64_t code);
// The state could not be used, and why: NEVPNErrorDomain 5 with the reason after its text. The
// reason may hold a path, whose bytes need not be text; the description is.
SystemError stateFailure(const std::string& reason);
// What a control tool shows of an error: the reason alone for one made by stateFailure().
std::string stateFailureReason(const SystemError& error);
SystemError pluginFailedError(const std::string& description);
SystemError extensionError(std::int64_t code, const std::string& description);

// {"domain", "code", "description"}, beside whatever other members the caller adds.
void writeError(const SystemError& error, platform::json::Value& into);
platform::json::Value errorRecord(const SystemError& error);
SystemError readError(const platform::json::Value& record);
// None for anything but an object.
std::optional<SystemError> readOptionalError(const platform::json::Value& record);

}  // namespace sim
