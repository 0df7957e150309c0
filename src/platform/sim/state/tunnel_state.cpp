#include "platform/sim/state/tunnel_state.h"

#include "platform/sim/host/process_identity.h"
#include "platform/sim/host/provider_launch.h"
#include "platform/sim/host/sha256.h"

namespace sim {

namespace {

std::int64_t integer(const json::Value& object, const char* key, std::int64_t otherwise)
{
    auto found = object.find(key);
    return found != object.end() && found->is_number_integer() ? found->get<std::int64_t>() : otherwise;
}

}  // namespace

int ConnectionRecord::stepScript()
{
    int value = script.front();
    if (script.size() > 1) script.erase(script.begin());
    return value;
}

void ConnectionRecord::recordStart(const std::map<std::string, std::string>& options)
{
    ++startCalls;
    auto& recorded = lastStartOptions.emplace();
    for (const auto& [key, bytes] : options) recorded[key] = {bytes.size(), sha256Hex(bytes)};
}

void ConnectionRecord::disconnect(std::optional<SystemError> cause)
{
    status = RawStatus::disconnected;
    disconnectError = std::move(cause);
}

json::Value ConnectionRecord::write() const
{
    json::Value options = nullptr;
    if (lastStartOptions) {
        options = json::Value::object();
        for (const auto& [key, digest] : *lastStartOptions)
            options[key] = {{"length", digest.length}, {"sha256", digest.sha256}};
    }
    return {{"status", static_cast<int>(status)},
            {"startCalls", startCalls},
            {"stopCalls", stopCalls},
            {"lastStartOptions", std::move(options)},
            {"script", script},
            {"disconnectError", disconnectError ? errorRecord(*disconnectError) : json::Value()}};
}

json::Value ConnectionRecord::shown() const
{
    json::Value value = write();
    return {{"status", shownStatus()},
            {"startCalls", startCalls},
            {"stopCalls", stopCalls},
            {"lastStartOptions", std::move(value["lastStartOptions"])}};
}

ConnectionRecord ConnectionRecord::read(const json::Value& value)
{
    ConnectionRecord record;
    if (!value.is_object()) return record;
    std::int64_t status = integer(value, "status", 1);
    if (status >= 0 && status <= 5) record.status = static_cast<RawStatus>(status);
    record.startCalls = integer(value, "startCalls", 0);
    record.stopCalls = integer(value, "stopCalls", 0);
    if (auto options = value.find("lastStartOptions"); options != value.end() && options->is_object()) {
        auto& recorded = record.lastStartOptions.emplace();
        for (const auto& [key, digest] : options->items()) {
            if (!digest.is_object()) continue;
            auto length = digest.find("length");
            auto hash = digest.find("sha256");
            recorded[key] = {length != digest.end() && length->is_number_unsigned() ? length->get<std::uint64_t>() : 0,
                             hash != digest.end() && hash->is_string() ? hash->get<std::string>() : std::string()};
        }
    }
    if (auto script = value.find("script"); script != value.end() && script->is_array())
        for (const auto& step : *script)
            if (step.is_number_integer()) record.script.push_back(step.get<int>());
    if (auto error = value.find("disconnectError"); error != value.end())
        record.disconnectError = readOptionalError(*error);
    return record;
}

bool ProviderRecord::hasGone() const { return pid && !processAlive(*pid, startTime); }

std::int64_t ProviderRecord::launched(std::int64_t processId, std::int64_t processStartTime,
                                      const std::string& configuration)
{
    // Random, not counted: a counter restarts with the state, and an old provider would take a
    // new launch for its own.
    launch = newLaunchToken();
    pid = processId;
    startTime = processStartTime;
    identifier = configuration;
    stopping = false;
    return launch;
}

void ProviderRecord::forgetProcess()
{
    pid.reset();
    startTime = -1;
}

json::Value ProviderRecord::write() const
{
    json::Value value = json::Value::object();
    if (pid) {
        value["pid"] = *pid;
        value["startTime"] = startTime;
    }
    if (launch != 0) {
        value["identifier"] = identifier;
        value["launch"] = launch;
        value["stopping"] = stopping;
    }
    return value;
}

ProviderRecord ProviderRecord::read(const json::Value& value)
{
    ProviderRecord record;
    if (!value.is_object()) return record;
    if (auto pid = value.find("pid"); pid != value.end() && pid->is_number_integer()) {
        record.pid = pid->get<std::int64_t>();
        record.startTime = integer(value, "startTime", -1);
    }
    if (auto identifier = value.find("identifier"); identifier != value.end() && identifier->is_string())
        record.identifier = identifier->get<std::string>();
    record.launch = integer(value, "launch", 0);
    if (auto stopping = value.find("stopping"); stopping != value.end() && stopping->is_boolean())
        record.stopping = stopping->get<bool>();
    return record;
}

const ConnectionRecord* TunnelState::find(const std::string& identifier) const
{
    auto found = connections.find(identifier);
    return found != connections.end() ? &found->second : nullptr;
}

std::optional<int> TunnelState::settledStatus(const std::string& identifier) const
{
    const ConnectionRecord* record = find(identifier);
    if (record && record->scripted()) return std::nullopt;
    if (provider.hasGone()) return std::nullopt;
    return static_cast<int>(record ? record->status : RawStatus::disconnected);
}

bool TunnelState::reconcileProvider()
{
    if (!provider.hasGone()) return false;
    provider.forgetProcess();
    std::optional<SystemError> cause;
    if (!provider.stopping) cause = pluginFailedError("The Packet Tunnel provider exited unexpectedly.");
    connection(provider.identifier).disconnect(std::move(cause));
    return true;
}

bool TunnelState::providerEnded(std::int64_t launch, std::optional<SystemError> cause)
{
    if (!provider.running() || provider.launch != launch) return false;
    if (provider.stopping) cause.reset();
    connection(provider.identifier).disconnect(std::move(cause));
    provider.forgetProcess();
    return true;
}

int TunnelState::statusWithoutWriting(const std::string& identifier) const
{
    TunnelState reconciled = *this;
    reconciled.reconcileProvider();
    const ConnectionRecord* record = reconciled.find(identifier);
    return record ? record->shownStatus() : static_cast<int>(RawStatus::disconnected);
}

std::optional<SystemError> TunnelState::disconnectErrorWithoutWriting(const std::string& identifier) const
{
    TunnelState reconciled = *this;
    reconciled.reconcileProvider();
    const ConnectionRecord* record = reconciled.find(identifier);
    return record ? record->disconnectError : std::nullopt;
}

json::Value TunnelState::write() const
{
    json::Value value = json::Value::object();
    if (!connections.empty()) {
        json::Value& all = value["connections"] = json::Value::object();
        for (const auto& [identifier, record] : connections) all[identifier] = record.write();
    }
    json::Value recorded = provider.write();
    if (!recorded.empty()) value["provider"] = std::move(recorded);
    return value;
}

TunnelState TunnelState::read(const json::Value& value)
{
    TunnelState state;
    if (!value.is_object()) return state;
    if (auto connections = value.find("connections"); connections != value.end() && connections->is_object())
        for (const auto& [identifier, record] : connections->items())
            state.connections[identifier] = ConnectionRecord::read(record);
    if (auto provider = value.find("provider"); provider != value.end())
        state.provider = ProviderRecord::read(*provider);
    return state;
}

}  // namespace sim
