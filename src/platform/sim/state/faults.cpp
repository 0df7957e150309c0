/*
 * Keeps the faults armed for platform calls and decides at each call whether one fires. The
 * operation names serve both as the words parsed from text and as the keys of the JSON record.
 * Taking a fault changes its counters in memory, so the countdown outlives the object only if the
 * faults are written again afterwards.
 */
#include "platform/sim/state/faults.h"

namespace sim {

namespace {

// parseOperation searches this list alone, so an operation missing from it could be written but
// not read back.
constexpr FaultOperation allOperations[] = {FaultOperation::loadAllPreferences, FaultOperation::savePreferences,
                                            FaultOperation::reloadPreferences, FaultOperation::startTunnel,
                                            FaultOperation::sendProviderMessage};

}  // namespace

const char* operationName(FaultOperation operation)
{
    switch (operation) {
    case FaultOperation::loadAllPreferences:
        return "load-all-preferences";
    case FaultOperation::savePreferences:
        return "save-preferences";
    case FaultOperation::reloadPreferences:
        return "reload-preferences";
    case FaultOperation::startTunnel:
        return "start-tunnel";
    case FaultOperation::sendProviderMessage:
        break;
    }
    return "send-provider-message";
}

std::optional<FaultOperation> parseOperation(const std::string& name)
{
    for (FaultOperation operation : allOperations)
        if (name == operationName(operation)) return operation;
    return std::nullopt;
}

bool refusableWithoutError(FaultOperation operation)
{
    return operation == FaultOperation::startTunnel || operation == FaultOperation::sendProviderMessage;
}

std::optional<SystemError> Faults::take(FaultOperation operation)
{
    auto found = armed.find(operation);
    if (found == armed.end()) return std::nullopt;
    // With after 2 and times 1, the first two calls return none, the third returns the error and
    // removes the fault, and the fourth finds nothing armed.
    if (found->second.after > 0) {
        --found->second.after;
        return std::nullopt;
    }
    // Copied first, because the erase below destroys the fault that holds it.
    SystemError error = found->second.error;
    // Without a limit nothing is counted and the fault stays. The count is tested after the
    // decrement, so a stored zero still fires once.
    if (auto& times = found->second.times; times && --*times <= 0) armed.erase(found);
    return error;
}

json::Value Faults::write() const
{
    json::Value value = json::Value::object();
    for (const auto& [operation, fault] : armed) {
        json::Value& stored = value[operationName(operation)] = {{"after", fault.after}};
        // Null means no limit; read takes only an integer, so null comes back as none.
        stored["times"] = fault.times ? json::Value(*fault.times) : json::Value();
        writeError(fault.error, stored);
    }
    return value;
}

Faults Faults::read(const json::Value& value)
{
    Faults faults;
    if (!value.is_object()) return faults;
    for (const auto& [name, stored] : value.items()) {
        auto operation = parseOperation(name);
        // An unknown name or a value that is no object is skipped, and the remaining faults are
        // still read.
        if (!operation || !stored.is_object()) continue;
        // Starts from firing at once and without limit, which holds where the fields below are
        // missing or not integers.
        Fault& fault = faults.armed[*operation] = {readError(stored), 0, std::nullopt};
        if (auto after = stored.find("after"); after != stored.end() && after->is_number_integer())
            fault.after = after->get<std::int64_t>();
        if (auto times = stored.find("times"); times != stored.end() && times->is_number_integer())
            fault.times = times->get<std::int64_t>();
    }
    return faults;
}

}  // namespace sim
