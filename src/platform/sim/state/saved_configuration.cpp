#include "platform/sim/state/saved_configuration.h"

#include <algorithm>
#include <array>
#include <random>
#include <unordered_map>

#include "platform/system_error.h"

namespace sim {

namespace {

template <class T>
void put(json::Value& into, const char* key, const std::optional<T>& value)
{
    if (value) into[key] = *value;
}

json::Value writeProtocol(const SavedProtocol& protocol)
{
    json::Value value = protocol.unmodelled;
    value["class"] = protocol.className;
    put(value, "providerBundleIdentifier", protocol.providerBundleIdentifier);
    put(value, "serverAddress", protocol.serverAddress);
    put(value, "providerConfiguration", protocol.providerConfiguration);
    return value;
}

}  // namespace

bool SavedConfiguration::isTunnelProviderFor(const std::string& bundleIdentifier) const
{
    return protocol && protocol->className == platform::ne::tunnelProviderProtocolClass &&
           protocol->providerBundleIdentifier == bundleIdentifier;
}

SavedConfiguration SavedConfiguration::savedOver(const SavedConfiguration& modelled) const
{
    SavedConfiguration saved = modelled;
    saved.unmodelled = unmodelled;
    if (saved.protocol && protocol) saved.protocol->unmodelled = protocol->unmodelled;
    return saved;
}

json::Value SavedConfiguration::write() const
{
    json::Value entry = unmodelled;
    entry["identifier"] = identifier;
    put(entry, "localizedDescription", localizedDescription);
    put(entry, "enabled", enabled);
    put(entry, "onDemandEnabled", onDemandEnabled);
    put(entry, "onDemandRules", onDemandRules);
    if (protocol) entry["protocol"] = writeProtocol(*protocol);
    return entry;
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
        if (auto problem = member("providerBundleIdentifier", &json::Value::is_string, false, "a string"))
            return problem;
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

std::int64_t Preferences::revisionOf(const std::string& identifier) const
{
    auto found = revisions.find(identifier);
    return found != revisions.end() ? found->second : 0;
}

const SavedConfiguration* Preferences::find(const std::string& identifier) const
{
    for (const auto& configuration : configurations)
        if (configuration.identifier == identifier) return &configuration;
    return nullptr;
}

const SavedConfiguration* Preferences::firstTunnelProviderFor(const std::string& bundleIdentifier) const
{
    for (const auto& configuration : configurations)
        if (configuration.isTunnelProviderFor(bundleIdentifier)) return &configuration;
    return nullptr;
}

bool Preferences::replaceConfigurations(std::vector<SavedConfiguration> list)
{
    std::unordered_map<std::string_view, const SavedConfiguration*> old;
    old.reserve(configurations.size());
    for (const auto& configuration : configurations) old.emplace(configuration.identifier, &configuration);
    std::map<std::string, std::int64_t> updated;
    std::int64_t last = lastRevision;
    for (const auto& configuration : list) {
        auto found = old.find(configuration.identifier);
        bool same = found != old.end() && *found->second == configuration;
        updated[configuration.identifier] = same ? revisionOf(configuration.identifier) : ++last;
    }
    if (last == lastRevision && updated == revisions && list == configurations) return false;
    configurations = std::move(list);
    revisions = std::move(updated);
    lastRevision = last;
    return true;
}

bool Preferences::putConfiguration(SavedConfiguration configuration)
{
    auto found = std::find_if(configurations.begin(), configurations.end(), [&](const SavedConfiguration& existing) {
        return existing.identifier == configuration.identifier;
    });
    std::string identifier = configuration.identifier;
    if (found == configurations.end()) {
        configurations.push_back(std::move(configuration));
    } else {
        if (*found == configuration) return false;
        *found = std::move(configuration);
    }
    revisions[identifier] = ++lastRevision;
    return true;
}

namespace {

// Builds the store straight from the parser's events: one pass, and no document of the whole
// file first; the one reader of the store. What it accepts is what json::read gives followed by
// configurationProblem() for each entry: a member given twice counts as its last.
class StoreBuilder {
public:
    explicit StoreBuilder(Preferences& preferences) : preferences_(preferences) {}

    bool null() { return scalar(json::Value(nullptr)); }
    bool boolean(bool value) { return scalar(json::Value(value)); }
    bool number_integer(json::Value::number_integer_t value) { return scalar(json::Value(value)); }
    bool number_unsigned(json::Value::number_unsigned_t value) { return scalar(json::Value(value)); }
    bool number_float(json::Value::number_float_t value, const json::Value::string_t&)
    {
        return scalar(json::Value(value));
    }
    bool string(json::Value::string_t& value)
    {
        // A modelled member's text goes straight to its place, never through a value.
        if (!frames_.empty() && frames_.back().member >= 0) {
            recordOf(frames_.back()).texts[static_cast<std::size_t>(frames_.back().member)] = std::move(value);
            return true;
        }
        return scalar(json::Value(std::move(value)));
    }
    bool binary(json::Value::binary_t&) { return false; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) { return false; }

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(json::Value::string_t& key)
    {
        Frame& frame = frames_.back();
        if (frame.kind == Kind::generic) {
            frame.slot = &frame.value->get_ref<json::Object&>()[std::move(key)];
        } else if (frame.kind == Kind::entry || frame.kind == Kind::protocol) {
            frame.slot = memberSlot(frame, key, frame.member);
        } else {
            key_ = std::move(key);
        }
        return true;
    }

    // Whether the document was a whole, valid store.
    bool finished()
    {
        if (state_ != List::valid) return false;
        preferences_.configurations = std::move(configurations_);
        return true;
    }

private:
    enum class Kind { document, list, entry, protocol, revisions, generic, skipped };
    enum class List { missing, invalid, valid };
    // The members an entry and its protocol model, each kept as a value until the object closes.
    enum EntryMember {
        identifier,
        localizedDescription,
        enabled,
        onDemandEnabled,
        onDemandRules,
        protocol,
        entryMembers
    };
    enum ProtocolMember { className, providerBundleIdentifier, serverAddress, providerConfiguration, protocolMembers };
    // Each of a different length, so a key is compared with one of them at most.
    static constexpr std::array<std::string_view, entryMembers> entryKeys{"identifier",    "localizedDescription",
                                                                          "enabled",       "onDemandEnabled",
                                                                          "onDemandRules", "protocol"};
    static constexpr std::array<std::string_view, protocolMembers> protocolKeys{"class", "providerBundleIdentifier",
                                                                                "serverAddress",
                                                                                "providerConfiguration"};

    struct Frame {
        Kind kind = Kind::skipped;
        json::Value* value = nullptr;  // a generic container
        json::Value* slot = nullptr;   // where the next member of an object goes
        int member = -1;               // of an entry or protocol, the modelled member it is
    };
    // An open entry or protocol object: entries only open in the list, protocols only in an
    // entry, so one of each is open at a time.
    struct Record {
        std::array<std::optional<json::Value>, entryMembers> members{};
        std::array<std::optional<std::string>, entryMembers> texts{};  // the members given as text
        json::Object unmodelled;
        std::optional<SavedProtocol> protocol;  // an entry's, once its object closed
        bool brokenProtocol = false;
    };

    Record& recordOf(const Frame& frame) { return frame.kind == Kind::entry ? entry_ : protocol_; }

    json::Value* memberSlot(Frame& frame, const std::string& key, int& member)
    {
        Record& record = recordOf(frame);
        const auto* keys = frame.kind == Kind::entry ? entryKeys.data() : protocolKeys.data();
        std::size_t count = frame.kind == Kind::entry ? entryKeys.size() : protocolKeys.size();
        for (std::size_t at = 0; at < count; ++at)
            if (key == keys[at]) {
                if (frame.kind == Kind::entry && at == protocol) {
                    record.protocol.reset();
                    record.brokenProtocol = false;
                }
                member = static_cast<int>(at);
                record.texts[at].reset();
                return &record.members[at].emplace();
            }
        member = -1;
        return &record.unmodelled[key];
    }

    // The kind of the container that opens now in the top frame, and where a generic one goes.
    Kind placeContainer(bool object, json::Value*& into)
    {
        Frame& top = frames_.back();
        switch (top.kind) {
        case Kind::document:
            if (key_ == "configurations") {
                configurations_.clear();
                state_ = object ? List::invalid : List::valid;
                return object ? Kind::skipped : Kind::list;
            }
            if (key_ == "revisions") {
                preferences_.revisions.clear();
                return object ? Kind::revisions : Kind::skipped;
            }
            if (key_ == "lastRevision") preferences_.lastRevision = 0;
            return Kind::skipped;
        case Kind::list:
            if (object) return Kind::entry;
            state_ = List::invalid;
            return Kind::skipped;
        case Kind::revisions:
            preferences_.revisions.erase(key_);
            return Kind::skipped;
        case Kind::entry:
        case Kind::protocol:
            if (top.kind == Kind::entry && top.slot == &*entry_.members[protocol] && object) return Kind::protocol;
            [[fallthrough]];
        case Kind::generic:
            into = placeValue(top, object ? json::Value::object() : json::Value::array());
            return Kind::generic;
        case Kind::skipped:
            return Kind::skipped;
        }
        return Kind::skipped;
    }

    json::Value* placeValue(Frame& top, json::Value&& value)
    {
        if (top.kind == Kind::generic && top.value->is_array()) {
            auto& items = top.value->get_ref<json::Value::array_t&>();
            items.push_back(std::move(value));
            return &items.back();
        }
        *top.slot = std::move(value);
        return top.slot;
    }

    bool scalar(json::Value&& value)
    {
        if (frames_.empty()) return false;
        Frame& top = frames_.back();
        switch (top.kind) {
        case Kind::document:
            if (key_ == "configurations") {
                configurations_.clear();
                state_ = List::invalid;
            } else if (key_ == "revisions") {
                preferences_.revisions.clear();
            } else if (key_ == "lastRevision") {
                preferences_.lastRevision = value.is_number_integer() ? value.get<std::int64_t>() : 0;
            }
            return true;
        case Kind::list:
            state_ = List::invalid;
            return true;
        case Kind::revisions:
            // The writer puts them in order, so the hint makes each insertion cheap.
            if (value.is_number_integer())
                preferences_.revisions.insert_or_assign(preferences_.revisions.end(), std::move(key_),
                                                        value.get<std::int64_t>());
            else
                preferences_.revisions.erase(key_);
            return true;
        case Kind::entry:
        case Kind::protocol:
        case Kind::generic:
            placeValue(top, std::move(value));
            return true;
        case Kind::skipped:
            return true;
        }
        return true;
    }

    bool open(bool object)
    {
        if (frames_.size() >= static_cast<std::size_t>(json::maximumDepth)) return false;
        if (frames_.empty()) {
            frames_.emplace_back().kind = object ? Kind::document : Kind::skipped;
            return true;
        }
        json::Value* into = nullptr;
        Kind kind = placeContainer(object, into);
        if (kind == Kind::entry) entry_ = Record{};
        if (kind == Kind::protocol) protocol_ = Record{};
        frames_.push_back(Frame{kind, into, nullptr});
        return true;
    }

    bool close()
    {
        Kind kind = frames_.back().kind;
        frames_.pop_back();
        if (kind == Kind::protocol) {
            // The entry's "protocol" member is this object, read now; the entry decides when it closes.
            entry_.brokenProtocol = !protocolIsValid(protocol_);
            if (!entry_.brokenProtocol) entry_.protocol = readProtocol(protocol_);
        } else if (kind == Kind::entry && state_ == List::valid) {
            if (auto configuration = readEntry(entry_))
                configurations_.push_back(std::move(*configuration));
            else
                state_ = List::invalid;
        }
        return true;
    }

    static bool protocolIsValid(const Record& frame)
    {
        const auto& members = frame.members;
        return frame.texts[className] && isText(frame, providerBundleIdentifier) && isText(frame, serverAddress) &&
               (!members[providerConfiguration] || members[providerConfiguration]->is_object());
    }

    static bool isText(const Record& record, std::size_t member)
    {
        return !record.members[member] || record.texts[member];
    }

    static SavedProtocol readProtocol(Record& frame)
    {
        SavedProtocol read;
        read.className = std::move(*frame.texts[className]);
        read.providerBundleIdentifier = std::move(frame.texts[providerBundleIdentifier]);
        read.serverAddress = std::move(frame.texts[serverAddress]);
        if (auto& configuration = frame.members[providerConfiguration])
            read.providerConfiguration = std::move(configuration->get_ref<json::Object&>());
        read.unmodelled = std::move(frame.unmodelled);
        return read;
    }

    static std::optional<SavedConfiguration> readEntry(Record& frame)
    {
        auto& members = frame.members;
        if (!frame.texts[identifier] || frame.texts[identifier]->empty()) return std::nullopt;
        if (!isText(frame, localizedDescription)) return std::nullopt;
        for (auto flag : {enabled, onDemandEnabled})
            if (members[flag] && !members[flag]->is_boolean()) return std::nullopt;
        if (auto& rules = members[onDemandRules]) {
            if (!rules->is_array()) return std::nullopt;
            for (const auto& rule : *rules)
                if (!rule.is_object()) return std::nullopt;
        }
        if (members[protocol] && (frame.brokenProtocol || !frame.protocol)) return std::nullopt;
        SavedConfiguration configuration;
        configuration.identifier = std::move(*frame.texts[identifier]);
        configuration.localizedDescription = std::move(frame.texts[localizedDescription]);
        if (members[enabled]) configuration.enabled = members[enabled]->get<bool>();
        if (members[onDemandEnabled]) configuration.onDemandEnabled = members[onDemandEnabled]->get<bool>();
        if (members[onDemandRules]) configuration.onDemandRules = std::move(*members[onDemandRules]);
        if (members[protocol]) configuration.protocol = std::move(frame.protocol);
        configuration.unmodelled = std::move(frame.unmodelled);
        return configuration;
    }

    Preferences& preferences_;
    std::vector<Frame> frames_;
    Record entry_;
    Record protocol_;
    std::string key_;  // the last key of the document or of its revisions
    std::vector<SavedConfiguration> configurations_;
    List state_ = List::missing;
};

}  // namespace

std::optional<Preferences> Preferences::read(std::string_view bytes)
{
    // The parser takes a NUL byte for the end of the input.
    if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
    Preferences preferences;
    StoreBuilder builder(preferences);
    try {
        if (!nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &builder)) return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    if (!builder.finished()) return std::nullopt;
    return preferences;
}

std::string Preferences::write() const
{
    json::Value list = json::Value::array();
    for (const auto& configuration : configurations) list.push_back(configuration.write());
    json::Value document = {{"configurations", std::move(list)},
                            {"revisions", revisions},
                            {"lastRevision", lastRevision}};
    return json::write(document) + "\n";
}

}  // namespace sim
