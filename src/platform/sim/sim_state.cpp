#include "platform/sim/sim_state.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <random>

#include "build_settings.h"
#include "platform/files.h"
#include "platform/sim/sim_root.h"

namespace sim {

SystemError vpnError(std::int64_t code)
{
    switch (code) {
    case 1: return {"NEVPNErrorDomain", 1, "The VPN configuration is invalid."};
    case 2: return {"NEVPNErrorDomain", 2, "The VPN configuration is not enabled."};
    case 3: return {"NEVPNErrorDomain", 3, "The VPN session is not running."};
    case 4: return {"NEVPNErrorDomain", 4, "The VPN configuration was changed by another process since it was loaded."};
    case 5: return {"NEVPNErrorDomain", 5, "The VPN preferences could not be read or written."};
    default: return {"NEVPNErrorDomain", 6, "The VPN configuration is unknown."};
    }
}

SystemError pluginFailedError(const std::string& description)
{
    return {"NEVPNConnectionErrorDomain", 12, description};
}

json::Value errorRecord(const SystemError& error)
{
    return {{"domain", error.domain}, {"code", error.code}, {"description", error.description}};
}

SystemError errorFrom(const json::Value& record)
{
    return {record.value("domain", std::string()), record.value("code", std::int64_t{0}),
            record.value("description", std::string())};
}

LockedRoot::LockedRoot() : LockedRoot(rootPath()) {}

static const std::string& ensured(const std::string& root)
{
    ensureRoot(root);
    return root;
}

LockedRoot::LockedRoot(std::string root) : root_(std::move(root)), lock_(lockPath(ensured(root_))) {}

LockedRoot::~LockedRoot()
{
    try {
        commit();
    } catch (...) {
    }
}

std::int64_t StoredPreferences::revisionOf(const std::string& identifier) const
{
    auto found = revisions.find(identifier);
    return found != revisions.end() && found->is_number_integer() ? found->get<std::int64_t>() : 0;
}

StoredPreferences readPreferences(const std::string& root)
{
    StoredPreferences stored;
    std::string path = preferencesPath(root);
    auto bytes = platform::files::readWholeFile(path);
    if (!bytes) {
        if (!platform::files::fileExists(path)) stored.configurations = json::Value::array();
        return stored;
    }
    try {
        json::Value document = json::read(*bytes);
        if (!document.is_object()) return stored;
        auto list = document.find("configurations");
        if (list == document.end() || !list->is_array()) return stored;
        for (const auto& entry : *list)
            if (configurationProblem(entry)) return stored;
        if (auto revisions = document.find("revisions"); revisions != document.end() && revisions->is_object())
            stored.revisions = std::move(*revisions);
        if (auto last = document.find("lastRevision"); last != document.end() && last->is_number_integer())
            stored.lastRevision = last->get<std::int64_t>();
        stored.configurations = std::move(*list);
    } catch (const SystemError&) {
    }
    return stored;
}

json::Value readSection(const std::string& root, const std::string& name)
{
    if (auto bytes = platform::files::readWholeFile(sectionPath(root, name))) {
        try {
            json::Value document = json::read(*bytes);
            if (document.is_object()) return document;
        } catch (const SystemError&) {
        }
    }
    return json::Value::object();
}

// A provider recorded as running whose process is no more.
static bool providerHasGone(const json::Value& provider)
{
    if (!provider.is_object()) return false;
    auto pid = provider.find("pid");
    return pid != provider.end() && pid->is_number_integer() &&
           !processAlive(pid->get<std::int64_t>(), provider.value("startTime", std::int64_t{-1}));
}

std::optional<int> settledStatus(const json::Value& tunnel, const std::string& identifier)
{
    auto connections = tunnel.find("connections");
    if (connections == tunnel.end() || !connections->is_object()) return std::nullopt;
    auto record = connections->find(identifier);
    if (record == connections->end() || !record->is_object()) return std::nullopt;
    if (auto script = record->find("script"); script != record->end() && !(script->is_array() && script->empty()))
        return std::nullopt;
    if (auto provider = tunnel.find("provider"); provider != tunnel.end() && providerHasGone(*provider))
        return std::nullopt;
    auto status = record->find("status");
    if (status == record->end()) return 1;
    if (!status->is_number_integer()) return std::nullopt;
    return static_cast<int>(status->get<std::int64_t>());
}

const StoredPreferences& LockedRoot::preferences()
{
    if (!preferences_) preferences_ = readPreferences(root_);
    return *preferences_;
}

const std::optional<json::Value>& LockedRoot::configurations() { return preferences().configurations; }

std::int64_t LockedRoot::revisionOf(const std::string& identifier)
{
    return preferences().revisionOf(identifier);
}

void LockedRoot::storeConfigurations(json::Value list)
{
    preferences();
    json::Value revisions = json::Value::object();
    for (const auto& entry : list) {
        const std::string& identifier = entry["identifier"].get_ref<const std::string&>();
        std::int64_t revision = revisionOf(identifier);
        bool same = false;
        if (preferences_->configurations)
            for (const auto& old : *preferences_->configurations)
                if (old["identifier"] == entry["identifier"]) same = old == entry;
        // One counter for the whole store: an entry removed and set again never gets back a
        // revision that a stale copy still holds.
        revisions[identifier] = same ? revision : ++preferences_->lastRevision;
    }
    json::Value document = {{"configurations", list}, {"revisions", revisions}, {"lastRevision", preferences_->lastRevision}};
    removeStaleTemporaries(root_);
    writeFileAtomically(preferencesPath(root_), json::write(document) + "\n");
    preferences_->configurations = std::move(list);
    preferences_->revisions = std::move(revisions);
}

json::Value& LockedRoot::section(const std::string& name)
{
    auto found = sections_.find(name);
    if (found != sections_.end()) return found->second.value;
    Section& part = sections_[name];
    part.value = readSection(root_, name);
    part.stored = part.value;
    return part.value;
}

void LockedRoot::commit()
{
    for (auto& [name, part] : sections_) {
        if (part.value == part.stored) continue;
        removeStaleTemporaries(root_);
        writeFileAtomically(sectionPath(root_, name), json::write(part.value) + "\n");
        part.stored = part.value;
    }
}

std::optional<SystemError> LockedRoot::takeFault(const std::string& operation)
{
    json::Value& faults = section("faults");
    auto found = faults.find(operation);
    if (found == faults.end()) return std::nullopt;
    json::Value& fault = *found;
    std::int64_t after = fault.value("after", std::int64_t{0});
    if (after > 0) {
        fault["after"] = after - 1;
        return std::nullopt;
    }
    return errorFrom(fault);
}

json::Value& LockedRoot::connection(const std::string& identifier)
{
    json::Value& connections = section("tunnel")["connections"];
    if (!connections.is_object()) connections = json::Value::object();
    json::Value& record = connections[identifier];
    if (!record.is_object()) {
        record = {{"status", 1}, {"startCalls", 0}, {"stopCalls", 0}, {"lastStartOptions", nullptr},
                  {"script", json::Value::array()}, {"disconnectError", nullptr}};
    }
    return record;
}

json::Value& LockedRoot::provider()
{
    json::Value& record = section("tunnel")["provider"];
    if (!record.is_object()) record = json::Value::object();
    return record;
}

void LockedRoot::reconcileProvider()
{
    json::Value& provider = this->provider();
    if (!providerHasGone(provider)) return;
    std::string identifier = provider.value("identifier", std::string());
    bool stopping = provider.value("stopping", false);
    provider.erase("pid");
    provider.erase("startTime");
    json::Value& record = connection(identifier);
    record["status"] = 1;
    if (!stopping)
        record["disconnectError"] = errorRecord(pluginFailedError("The Packet Tunnel provider exited unexpectedly."));
}

std::optional<std::string> LockedRoot::packetTunnelConfiguration()
{
    const auto& list = configurations();
    if (!list) return std::nullopt;
    for (const auto& entry : *list) {
        auto protocol = entry.find("protocol");
        if (protocol == entry.end() || !protocol->is_object()) continue;
        if (protocol->value("class", std::string()) != "NETunnelProviderProtocol") continue;
        if (protocol->value("providerBundleIdentifier", std::string()) != build_settings::packetTunnelBundleIdentifier)
            continue;
        return entry["identifier"].get<std::string>();
    }
    return std::nullopt;
}

std::optional<std::string> configurationProblem(const json::Value& entry)
{
    if (!entry.is_object()) return "a saved configuration must be an object";
    auto check = [&](const char* key, bool (json::Value::*is)() const noexcept, bool required,
                     const char* type) -> std::optional<std::string> {
        auto found = entry.find(key);
        if (found == entry.end()) {
            if (required) return std::string("\"") + key + "\" is missing";
            return std::nullopt;
        }
        if (!((*found).*is)()) return std::string("\"") + key + "\" must be " + type;
        return std::nullopt;
    };
    if (auto problem = check("identifier", &json::Value::is_string, true, "a string")) return problem;
    if (entry["identifier"].get_ref<const std::string&>().empty()) return "\"identifier\" must not be empty";
    if (auto problem = check("localizedDescription", &json::Value::is_string, false, "a string")) return problem;
    if (auto problem = check("enabled", &json::Value::is_boolean, false, "a boolean")) return problem;
    if (auto problem = check("onDemandEnabled", &json::Value::is_boolean, false, "a boolean")) return problem;
    if (auto problem = check("onDemandRules", &json::Value::is_array, false, "an array")) return problem;
    if (auto found = entry.find("onDemandRules"); found != entry.end())
        for (const auto& rule : *found)
            if (!rule.is_object()) return "each of \"onDemandRules\" must be an object";
    if (auto problem = check("protocol", &json::Value::is_object, false, "an object")) return problem;
    if (auto found = entry.find("protocol"); found != entry.end()) {
        const json::Value& protocol = *found;
        auto member = [&](const char* key, bool (json::Value::*is)() const noexcept, bool required,
                          const char* type) -> std::optional<std::string> {
            auto value = protocol.find(key);
            if (value == protocol.end())
                return required ? std::optional<std::string>(std::string("\"protocol\" needs \"") + key + "\"")
                                : std::nullopt;
            if (!((*value).*is)()) return std::string("\"protocol\".\"") + key + "\" must be " + type;
            return std::nullopt;
        };
        if (auto problem = member("class", &json::Value::is_string, true, "a string")) return problem;
        if (auto problem = member("providerBundleIdentifier", &json::Value::is_string, false, "a string")) return problem;
        if (auto problem = member("serverAddress", &json::Value::is_string, false, "a string")) return problem;
        if (auto problem = member("providerConfiguration", &json::Value::is_object, false, "an object")) return problem;
    }
    return std::nullopt;
}

std::string newIdentifier()
{
    std::random_device device;
    std::uniform_int_distribution<int> digit(0, 15);
    static const char* hex = "0123456789ABCDEF";
    std::string identifier;
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) identifier += '-';
        int value = digit(device);
        if (i == 12) value = 4;
        if (i == 16) value = 8 | (value & 3);
        identifier += hex[value];
    }
    return identifier;
}

std::int64_t processStartTime(std::int64_t pid)
{
    auto stat = platform::files::readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return -1;
    // The command name may hold spaces and parentheses; the fields start after the last ')'.
    auto close = stat->rfind(')');
    if (close == std::string::npos) return -1;
    std::string rest = stat->substr(close + 2);
    char state = rest.empty() ? '?' : rest[0];
    if (state == 'Z' || state == 'X') return -1;
    // Field 22 (starttime) is the 20th after the state.
    size_t position = 0;
    for (int field = 0; field < 19 && position != std::string::npos; ++field) position = rest.find(' ', position + 1);
    if (position == std::string::npos) return -1;
    return std::strtoll(rest.c_str() + position + 1, nullptr, 10);
}

bool processAlive(std::int64_t pid, std::int64_t startTime)
{
    if (pid <= 0) return false;
    std::int64_t actual = processStartTime(pid);
    return actual >= 0 && (startTime < 0 || actual == startTime);
}

}  // namespace sim
