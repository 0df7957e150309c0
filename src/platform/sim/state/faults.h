#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "platform/json.h"
#include "platform/sim/state/state_errors.h"

// Faults armed for the bridge's platform calls.
namespace sim {

namespace json = platform::json;

enum class FaultOperation { loadAllPreferences, savePreferences, reloadPreferences, startTunnel, sendProviderMessage };

const char* operationName(FaultOperation operation);
std::optional<FaultOperation> parseOperation(const std::string& name);
// Whether the call can be refused with no error at all: it answers with a flag beside the error.
bool refusableWithoutError(FaultOperation operation);

struct Fault {
    // One without a domain is a refusal that comes with no error, where a call can be refused so
    // (a start, a provider message).
    SystemError error;
    // Calls that still succeed before it fires.
    std::int64_t after = 0;
    // How many more times it fires before it is gone; none: until it is cleared.
    std::optional<std::int64_t> times;
    bool operator==(const Fault&) const = default;
};

struct Faults {
    static constexpr const char* fileName = "faults";

    std::map<FaultOperation, Fault> armed;

    bool operator==(const Faults&) const = default;

    bool contains(FaultOperation operation) const { return armed.count(operation) != 0; }
    // The error when the fault fires now. A fault counts down its successful calls first; once it
    // fires it stays armed, unless it was limited to a number of times and that is used up.
    std::optional<SystemError> take(FaultOperation operation);

    json::Value write() const;
    static Faults read(const json::Value& value);
};

}  // namespace sim
