/*
 * Builds the simulator's errors and turns them to and from JSON. The VPN errors come from a fixed
 * table, and a state failure is entry 5 of that table with a reason appended, which
 * stateFailureReason() strips off again. writeError() and readError() use the same three members,
 * so a record made by one can be read by the other, and reading falls back to defaults rather than
 * failing.
 */
#include "platform/sim/state/state_errors.h"

#include "platform/utf8.h"

namespace sim {

namespace json = platform::json;

SystemError vpnError(std::int64_t code)
{
    switch (code) {
    case 1:
        return {"NEVPNErrorDomain", 1, "The VPN configuration is invalid."};
    case 2:
        return {"NEVPNErrorDomain", 2, "The VPN configuration is not enabled."};
    case 3:
        return {"NEVPNErrorDomain", 3, "The VPN session is not running."};
    case 4:
        return {"NEVPNErrorDomain", 4, "The VPN configuration was changed by another process since it was loaded."};
    case 5:
        return {"NEVPNErrorDomain", 5, "The VPN preferences could not be read or written."};
    // A code outside 1 to 5 gives error 6, so vpnError(0) and vpnError(9) are the same error.
    default:
        return {"NEVPNErrorDomain", 6, "The VPN configuration is unknown."};
    }
}

SystemError stateFailure(const std::string& reason)
{
    SystemError error = vpnError(5);
    error.description += ' ';
    error.description += platform::utf8::decodeLossy(reason);
    return error;
}

std::string stateFailureReason(const SystemError& error)
{
    const SystemError plain = vpnError(5);
    // The compared prefix includes the space: a bare vpnError(5) carries no reason and is returned
    // whole, while stateFailure("disk full") gives back "disk full".
    if (error.domain != plain.domain || error.code != plain.code ||
        error.description.rfind(plain.description + " ", 0) != 0)
        return error.description;
    return error.description.substr(plain.description.size() + 1);
}

SystemError pluginFailedError(const std::string& description)
{
    return {"NEVPNConnectionErrorDomain", 12, description};
}

SystemError extensionError(std::int64_t code, const std::string& description)
{
    return {"OSSystemExtensionErrorDomain", code, description};
}

void writeError(const SystemError& error, json::Value& into)
{
    into["domain"] = error.domain;
    into["code"] = error.code;
    into["description"] = error.description;
}

json::Value errorRecord(const SystemError& error)
{
    json::Value record = json::Value::object();
    writeError(error, record);
    return record;
}

SystemError readError(const json::Value& record)
{
    if (!record.is_object()) return {};
    auto text = [&](const char* key) {
        auto found = record.find(key);
        return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    // A missing member or one of another kind reads as empty text or code 0, so {"code": "5"}
    // gives code 0.
    auto code = record.find("code");
    return {text("domain"), code != record.end() && code->is_number_integer() ? code->get<std::int64_t>() : 0,
            text("description")};
}

std::optional<SystemError> readOptionalError(const json::Value& record)
{
    if (!record.is_object()) return std::nullopt;
    return readError(record);
}

}  // namespace sim
