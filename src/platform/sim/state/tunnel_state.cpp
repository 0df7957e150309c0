/*
 * Keeps the connection and provider records, moves them between states, and converts them to and
 * from the JSON of their file. A provider's end, whether reported through providerEnded() or
 * noticed by reconcileProvider(), disconnects the connection it ran for and clears its process.
 * The reads that must not write work on a reconciled copy. Reading a file goes through
 * TunnelReader, which keeps a stack of the open containers, gathers nested records in scratch
 * members and moves them into place when their container closes.
 */
#include "platform/sim/state/tunnel_state.h"

#include "platform/json_scan.h"
#include "platform/sim/host/process_identity.h"
#include "platform/sim/host/provider_launch.h"
#include "platform/sim/host/sha256.h"

namespace sim {

// The script must not be empty, so check scripted() first. A script of {2, 3} returns 2, then 3 on
// each later call, because the last value is not erased.
int ConnectionRecord::stepScript()
{
    int value = script.front();
    if (script.size() > 1) script.erase(script.begin());
    return value;
}

void ConnectionRecord::recordStart(const std::map<std::string, std::string>& options)
{
    ++startCalls;
    // emplace() drops the options of the previous start. A start without options leaves an empty
    // map, which write() gives as {} and not as the null of a connection never started.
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
    // Goes through write() so that the option digests have the same form here as in the file.
    json::Value value = write();
    return {{"status", shownStatus()},
            {"startCalls", startCalls},
            {"stopCalls", stopCalls},
            {"lastStartOptions", std::move(value["lastStartOptions"])}};
}

// The system can give a pid to a new process, so the recorded start time goes into the check with
// it.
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
    // A flag left over from the previous run would make an unexpected exit of this one look like a
    // requested stop.
    stopping = false;
    return launch;
}

// Leaves the identifier, launch and stopping flag in place; reconcileProvider() still reads two of
// them after this call.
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
    // A launch of 0 means that none was recorded. These members are written even after the process
    // is forgotten, while a default record gives an empty object, which TunnelState::write()
    // leaves out.
    if (launch != 0) {
        value["identifier"] = identifier;
        value["launch"] = launch;
        value["stopping"] = stopping;
    }
    return value;
}

const ConnectionRecord* TunnelState::find(const std::string& identifier) const
{
    auto found = connections.find(identifier);
    return found != connections.end() ? &found->second : nullptr;
}

std::optional<int> TunnelState::settledStatus(const std::string& identifier) const
{
    const ConnectionRecord* record = find(identifier);
    // Reading a scripted status may consume a value, so it is not settled.
    if (record && record->scripted()) return std::nullopt;
    // A gone provider makes the status unsettled for any identifier, not just for the connection
    // it ran for, since reconciling would change the shared state.
    if (provider.hasGone()) return std::nullopt;
    return static_cast<int>(record ? record->status : RawStatus::disconnected);
}

bool TunnelState::reconcileProvider()
{
    if (!provider.hasGone()) return false;
    // Clearing the pid makes a second call return false, so one exit is recorded once.
    provider.forgetProcess();
    std::optional<SystemError> cause;
    if (!provider.stopping) cause = pluginFailedError("The Packet Tunnel provider exited unexpectedly.");
    // connection() creates a default record if the configuration has none, so the cause is kept
    // even then.
    connection(provider.identifier).disconnect(std::move(cause));
    return true;
}

bool TunnelState::providerEnded(std::int64_t launch, std::optional<SystemError> cause)
{
    // Once the process is forgotten this fails too, so a repeated report of the same launch, or
    // one after reconcileProvider() has run, changes nothing.
    if (!provider.running() || provider.launch != launch) return false;
    // A requested stop is not an error, whatever cause the provider gives.
    if (provider.stopping) cause.reset();
    connection(provider.identifier).disconnect(std::move(cause));
    provider.forgetProcess();
    return true;
}

int TunnelState::statusWithoutWriting(const std::string& identifier) const
{
    // The changes go into a copy that is dropped on return, so the caller's state stays as it was
    // and the same exit can still be reconciled and written later.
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
    // The error is returned by value, as the record belongs to the local copy.
    return record ? record->disconnectError : std::nullopt;
}

json::Value TunnelState::write() const
{
    json::Value value = json::Value::object();
    // Empty parts are left out, so a default state is written as {}.
    if (!connections.empty()) {
        json::Value& all = value["connections"] = json::Value::object();
        for (const auto& [identifier, record] : connections) all[identifier] = record.write();
    }
    json::Value recorded = provider.write();
    if (!recorded.empty()) value["provider"] = std::move(recorded);
    return value;
}

namespace {

// Reads the file straight from the scanner's events into the typed state, as a document of it
// would read: a member given twice counts as its last, and a member of the wrong kind as its
// default. Connections other than the one asked for are read past, never built.
class TunnelReader {
public:
    // Keeps a reference and a pointer, so the state and the identifier must outlive the reader.
    TunnelReader(TunnelState& state, const std::string* onlyConnection) : state_(state), only_(onlyConnection) {}

    bool null() { return scalar(Kind::other); }
    bool boolean(bool value)
    {
        flag_ = value;
        return scalar(Kind::boolean);
    }
    bool number_integer(json::Value::number_integer_t value)
    {
        integer_ = value;
        return scalar(Kind::integer);
    }
    bool number_unsigned(json::Value::number_unsigned_t value)
    {
        // As a document gives an unsigned number as a signed one: the same bits.
        integer_ = static_cast<std::int64_t>(value);
        // Set for this one event, so that a digest length can tell an unsigned number from a
        // negative one: -5 arrives through number_integer() and gives length 0.
        unsigned_ = true;
        const bool read = scalar(Kind::integer);
        unsigned_ = false;
        return read;
    }
    bool number_float(json::Value::number_float_t, const json::Value::string_t&) { return scalar(Kind::other); }
    bool string(std::string_view value)
    {
        text_ = value;
        return scalar(Kind::text);
    }
    // Returning false refuses the whole file, and fromFile() then gives the defaults.
    bool binary(json::Value::binary_t&) { return false; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) { return false; }

    // Connection identifiers and option names are data, not member names, so they go to scratch
    // members that close() uses to store the finished record under its key.
    bool key(std::string_view key)
    {
        Frame& frame = frames_.back();
        switch (frame.at) {
        case At::connections:
            connection_.identifier = key;
            break;
        case At::options:
            optionName_ = key;
            break;
        default:
            frame.member = key;
            break;
        }
        return true;
    }

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

private:
    // What the container of a frame holds. Whatever opens inside a skipped container is skipped as
    // well, so unknown content of any shape is read past.
    enum class At : std::uint8_t { top, connections, connection, options, digest, script, error, provider, skipped };
    enum class Kind : std::uint8_t { text, boolean, integer, other };

    struct Frame {
        At at;
        std::string member;  // the key whose value comes next
    };
    struct ConnectionReading {
        std::string identifier;
        ConnectionRecord record;
    };
    struct ProviderReading {
        ProviderRecord record;
        // Held apart from the record because it counts only with a pid, which may come later in
        // the object; close() joins the two.
        std::optional<std::int64_t> startTime;
    };

    bool kept(const std::string& identifier) const { return !only_ || identifier == *only_; }

    // Takes a value that is not a container. A known member of the wrong kind is set to its
    // default rather than left alone, so that it also overrides an earlier member of the same
    // name.
    bool scalar(Kind kind)
    {
        // The file's outermost value is a scalar, not an object, so it is refused.
        if (frames_.empty()) return false;
        Frame& frame = frames_.back();
        const std::string& member = frame.member;
        const bool integer = kind == Kind::integer;
        switch (frame.at) {
        case At::top:
            if (member == "connections") state_.connections.clear();
            if (member == "provider") state_.provider = ProviderRecord();
            break;
        case At::connections:
            // A connection whose value is null or a number still exists, with a default record.
            if (kept(connection_.identifier))
                state_.connections.insert_or_assign(connection_.identifier, ConnectionRecord());
            break;
        case At::connection: {
            ConnectionRecord& record = connection_.record;
            if (member == "status") {
                // The range is checked before the cast, so a status of 7 reads as disconnected and
                // never becomes a RawStatus without a name.
                record.status = integer && integer_ >= 0 && integer_ <= 5 ? static_cast<RawStatus>(integer_)
                                                                          : RawStatus::disconnected;
            } else if (member == "startCalls") {
                record.startCalls = integer ? integer_ : 0;
            } else if (member == "stopCalls") {
                record.stopCalls = integer ? integer_ : 0;
            } else if (member == "lastStartOptions") {
                record.lastStartOptions.reset();
            } else if (member == "script") {
                record.script.clear();
            } else if (member == "disconnectError") {
                record.disconnectError.reset();
            }
            break;
        }
        case At::options:
            // The map is present here, as the options frame opens only after placeContainer() has
            // created it.
            connection_.record.lastStartOptions->erase(optionName_);
            break;
        case At::digest:
            if (member == "length") digest_.length = integer && unsigned_ ? static_cast<std::uint64_t>(integer_) : 0;
            if (member == "sha256") digest_.sha256 = kind == Kind::text ? std::string(text_) : std::string();
            break;
        case At::script:
            // Other kinds are left out without ending the script: [2, "x", 3] reads as 2, 3.
            if (integer) connection_.record.script.push_back(static_cast<int>(integer_));
            break;
        case At::error:
            if (member == "domain") error_.domain = kind == Kind::text ? std::string(text_) : std::string();
            if (member == "code") error_.code = integer ? integer_ : 0;
            if (member == "description") error_.description = kind == Kind::text ? std::string(text_) : std::string();
            break;
        case At::provider: {
            ProviderRecord& record = provider_.record;
            if (member == "pid") {
                record.pid.reset();
                if (integer) record.pid = integer_;
            } else if (member == "startTime") {
                provider_.startTime.reset();
                if (integer) provider_.startTime = integer_;
            } else if (member == "identifier") {
                record.identifier = kind == Kind::text ? std::string(text_) : std::string();
            } else if (member == "launch") {
                record.launch = integer ? integer_ : 0;
            } else if (member == "stopping") {
                record.stopping = kind == Kind::boolean && flag_;
            }
            break;
        }
        case At::skipped:
            break;
        }
        return true;
    }

    // Where the container that opens now in the top frame is read.
    At placeContainer(bool object)
    {
        Frame& frame = frames_.back();
        const std::string& member = frame.member;
        switch (frame.at) {
        case At::top:
            if (member == "connections") {
                // Cleared for an object too: if "connections" comes first with a and then with b,
                // just b remains.
                state_.connections.clear();
                if (object) return At::connections;
            } else if (member == "provider") {
                provider_ = ProviderReading();
                if (object) return At::provider;
                // An array opens a skipped frame, whose close() stores no provider, so the default
                // is set now.
                state_.provider = ProviderRecord();
            }
            return At::skipped;
        case At::connections:
            if (!kept(connection_.identifier)) return At::skipped;
            connection_.record = ConnectionRecord();
            if (object) return At::connection;
            // An array in place of a connection gives a default record, as a scalar does.
            state_.connections.insert_or_assign(connection_.identifier, ConnectionRecord());
            return At::skipped;
        case At::connection: {
            ConnectionRecord& record = connection_.record;
            if (member == "lastStartOptions") {
                record.lastStartOptions.reset();
                if (!object) return At::skipped;
                record.lastStartOptions.emplace();
                return At::options;
            }
            if (member == "script") {
                record.script.clear();
                // An object in place of the script leaves it empty, so the connection counts as
                // unscripted.
                return object ? At::skipped : At::script;
            }
            if (member == "disconnectError") {
                record.disconnectError.reset();
                if (!object) return At::skipped;
                // close() moves the error out, and members that the new object lacks must read as
                // defaults.
                error_ = SystemError();
                return At::error;
            }
            // A number read as an object or array is its default.
            if (member == "status") record.status = RawStatus::disconnected;
            if (member == "startCalls") record.startCalls = 0;
            if (member == "stopCalls") record.stopCalls = 0;
            return At::skipped;
        }
        case At::options:
            if (object) {
                digest_ = OptionDigest();
                return At::digest;
            }
            connection_.record.lastStartOptions->erase(optionName_);
            return At::skipped;
        case At::digest:
            if (member == "length") digest_.length = 0;
            if (member == "sha256") digest_.sha256.clear();
            return At::skipped;
        case At::error:
            if (member == "domain") error_.domain.clear();
            if (member == "code") error_.code = 0;
            if (member == "description") error_.description.clear();
            return At::skipped;
        case At::provider: {
            ProviderRecord& record = provider_.record;
            if (member == "pid") record.pid.reset();
            if (member == "startTime") provider_.startTime.reset();
            if (member == "identifier") record.identifier.clear();
            if (member == "launch") record.launch = 0;
            if (member == "stopping") record.stopping = false;
            return At::skipped;
        }
        // A container within the script adds nothing: [1, [2], 3] reads as 1, 3.
        case At::script:
        case At::skipped:
            return At::skipped;
        }
        return At::skipped;
    }

    bool open(bool object)
    {
        // There is one frame for each open container, so this bounds the nesting, skipped
        // containers included.
        if (frames_.size() >= static_cast<std::size_t>(json::maximumDepth)) return false;
        if (frames_.empty()) {
            // A file that is not an object reads as the defaults.
            if (!object) return false;
            frames_.push_back({At::top, {}});
            return true;
        }
        // The place is worked out while the parent is still the top frame, because it depends on
        // the parent's kind and pending member.
        frames_.push_back({placeContainer(object), {}});
        return true;
    }

    bool close()
    {
        // Copied before the pop, which destroys the frame.
        const At at = frames_.back().at;
        frames_.pop_back();
        switch (at) {
        case At::connection:
            // Replaces any earlier record under the same identifier, so the last one in the file
            // wins as a whole and the two are not merged.
            state_.connections.insert_or_assign(connection_.identifier, std::move(connection_.record));
            break;
        case At::digest:
            (*connection_.record.lastStartOptions)[optionName_] = std::move(digest_);
            break;
        case At::error:
            connection_.record.disconnectError = std::move(error_);
            break;
        case At::provider:
            // A start time without a pid is dropped, and a pid without a start time gets -1,
            // whichever order the members came in.
            provider_.record.startTime = provider_.record.pid ? provider_.startTime.value_or(-1) : -1;
            state_.provider = std::move(provider_.record);
            break;
        // The other containers have no scratch record to store; their content went into place as
        // it was read.
        default:
            break;
        }
        return true;
    }

    TunnelState& state_;
    // Null when all connections are wanted.
    const std::string* only_;
    std::vector<Frame> frames_;
    ConnectionReading connection_;
    std::string optionName_;
    OptionDigest digest_;
    SystemError error_;
    ProviderReading provider_;
    std::string_view text_;  // the last text, valid in its event only
    bool flag_ = false;
    bool unsigned_ = false;
    std::int64_t integer_ = 0;
};

}  // namespace

TunnelState TunnelState::fromFile(std::string_view file, const std::string* onlyConnection)
{
    // Filled while scanning, so it may be half read when the scan fails; a fresh default state is
    // returned then instead.
    TunnelState state;
    TunnelReader reader(state, onlyConnection);
    // A file that was never written whole reads as its defaults, as a missing one does.
    if (!json::scan(file, reader)) return TunnelState();
    return state;
}

}  // namespace sim
