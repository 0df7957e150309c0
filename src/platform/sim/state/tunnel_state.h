#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/sim/state/state_errors.h"

// The connections of the saved configurations and the running provider. They share one file, as
// every status read needs both.
namespace sim {

namespace json = platform::json;

// The raw connection statuses (NEVPNStatus).
enum class RawStatus : int {
    invalid = 0,
    disconnected = 1,
    connecting = 2,
    connected = 3,
    reasserting = 4,
    disconnecting = 5
};

// What the system keeps of one start option: never its bytes.
struct OptionDigest {
    std::uint64_t length = 0;
    std::string sha256;
    bool operator==(const OptionDigest&) const = default;
};

struct ConnectionRecord {
    RawStatus status = RawStatus::disconnected;
    std::int64_t startCalls = 0;
    std::int64_t stopCalls = 0;
    std::optional<std::map<std::string, OptionDigest>> lastStartOptions;
    // Raw values that the next status reads return in order, the last one repeating.
    std::vector<int> script;
    std::optional<SystemError> disconnectError;

    bool operator==(const ConnectionRecord&) const = default;

    bool scripted() const { return !script.empty(); }
    // The status a read returns now, consuming a scripted value unless it is the last one.
    int stepScript();
    // The status as shown, without consuming anything.
    int shownStatus() const { return scripted() ? script.front() : static_cast<int>(status); }
    void recordStart(const std::map<std::string, std::string>& options);
    // Every disconnection replaces the last disconnect error with its own cause; one that the
    // caller asked for has none.
    void disconnect(std::optional<SystemError> cause);

    json::Value write() const;
    // What netext-sim shows of it: never the script itself, nor the error.
    json::Value shown() const;
};

struct ProviderRecord {
    // The process, while the system has a provider running.
    std::optional<std::int64_t> pid;
    std::int64_t startTime = -1;
    // The configuration it runs for, the number of its launch, and whether it was asked to stop.
    std::string identifier;
    std::int64_t launch = 0;
    bool stopping = false;

    bool operator==(const ProviderRecord&) const = default;

    bool running() const { return pid.has_value(); }
    // Recorded as running, yet its process is no more.
    bool hasGone() const;
    // Records a new launch and returns its number.
    std::int64_t launched(std::int64_t processId, std::int64_t processStartTime, const std::string& configuration);
    void forgetProcess();

    json::Value write() const;
};

struct TunnelState {
    static constexpr const char* fileName = "tunnel";

    std::map<std::string, ConnectionRecord> connections;
    ProviderRecord provider;

    bool operator==(const TunnelState&) const = default;

    // None when the configuration has no record yet; every record starts as a default one.
    const ConnectionRecord* find(const std::string& identifier) const;
    ConnectionRecord& connection(const std::string& identifier) { return connections[identifier]; }
    // The status of a connection when reading it changes nothing: none while a status script is
    // stepped through or when the provider has gone.
    std::optional<int> settledStatus(const std::string& identifier) const;
    // A provider that has gone leaves its connection disconnected, with the last disconnect error
    // set unless it was asked to stop. True when that changed anything.
    bool reconcileProvider();
    // The provider of this launch gives up with the cause (none when it was asked to stop):
    // its connection falls back to disconnected before the process ends. False for an older launch.
    bool providerEnded(std::int64_t launch, std::optional<SystemError> cause);
    // What a status read shows when the state cannot be written: the gone provider reconciled in
    // memory only, no scripted value consumed.
    int statusWithoutWriting(const std::string& identifier) const;
    // The same for the last disconnect error.
    std::optional<SystemError> disconnectErrorWithoutWriting(const std::string& identifier) const;

    json::Value write() const;
    // The state of the file's bytes, in one pass with no document in between; the defaults for
    // bytes that are not a whole object. With `onlyConnection`, the other connections are left out.
    static TunnelState fromFile(std::string_view file, const std::string* onlyConnection = nullptr);
};

}  // namespace sim
