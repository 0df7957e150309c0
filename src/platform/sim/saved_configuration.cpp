/*
 * Converts saved configurations between JSON text and records, and numbers their changes.
 * Preferences::read checks each entry with configurationProblem before it builds a record, and the
 * reading helpers rely on that check when they dereference and cast. Members without a field of
 * their own stay in an unmodelled object and are written back, so a read followed by a write keeps
 * them. Preferences also holds a revision for each identifier, which replaceConfigurations
 * advances when an entry is new or differs from the old one.
 */
#include "platform/sim/saved_configuration.h"

#include <random>
#include <unordered_map>

#include "platform/system_error.h"

namespace sim {

namespace {

// Takes the member out of the object, so that what is left is what the record does not model.
std::optional<json::Value> take(json::Object& object, const char* key)
{
    auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    // The value is moved out before the erase, which destroys the element and invalidates the
    // iterator.
    json::Value value = std::move(found->second);
    object.erase(found);
    return value;
}

// An absent key gives none, but a value of another type makes get_ref throw, so the object must
// have been validated first.
std::optional<std::string> takeText(json::Object& object, const char* key)
{
    auto value = take(object, key);
    if (!value) return std::nullopt;
    return std::move(value->get_ref<std::string&>());
}

std::optional<bool> takeFlag(json::Object& object, const char* key)
{
    auto value = take(object, key);
    if (!value) return std::nullopt;
    return value->get<bool>();
}

// An empty optional adds no key at all rather than a null, which configurationProblem would reject
// on the next read.
template <class T>
void put(json::Value& into, const char* key, const std::optional<T>& value)
{
    if (value) into[key] = *value;
}

// The whole object first becomes the unmodelled part, then each known member is taken out of it,
// so what remains is exactly the rest. The class is dereferenced unchecked because validation
// requires it.
SavedProtocol readProtocol(json::Value value)
{
    SavedProtocol protocol;
    protocol.unmodelled = std::move(value.get_ref<json::Object&>());
    protocol.className = *takeText(protocol.unmodelled, "class");
    protocol.providerBundleIdentifier = takeText(protocol.unmodelled, "providerBundleIdentifier");
    protocol.serverAddress = takeText(protocol.unmodelled, "serverAddress");
    if (auto configuration = take(protocol.unmodelled, "providerConfiguration"))
        protocol.providerConfiguration = std::move(configuration->get_ref<json::Object&>());
    return protocol;
}

json::Value writeProtocol(const SavedProtocol& protocol)
{
    // Starts from the unmodelled members and lays the fields over them, so a field wins if both
    // hold the same key.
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
    // An absent provider bundle identifier compares unequal to every string, so it matches
    // nothing, not even an empty argument.
    return protocol && protocol->className == platform::ne::tunnelProviderProtocolClass &&
           protocol->providerBundleIdentifier == bundleIdentifier;
}

// Called on the stored entry with the new one as argument: the fields come from the new entry, the
// unmodelled members from the stored one. The protocol's own unmodelled members carry over only
// when both have a protocol; if the new entry has none, the result has none either.
SavedConfiguration SavedConfiguration::savedOver(const SavedConfiguration& modelled) const
{
    SavedConfiguration saved = modelled;
    saved.unmodelled = unmodelled;
    if (saved.protocol && protocol) saved.protocol->unmodelled = protocol->unmodelled;
    return saved;
}

// The entry must have passed configurationProblem, since the identifier is dereferenced and the
// types are cast without a check here.
SavedConfiguration SavedConfiguration::read(json::Value entry)
{
    SavedConfiguration configuration;
    configuration.unmodelled = std::move(entry.get_ref<json::Object&>());
    json::Object& rest = configuration.unmodelled;
    configuration.identifier = *takeText(rest, "identifier");
    configuration.localizedDescription = takeText(rest, "localizedDescription");
    configuration.enabled = takeFlag(rest, "enabled");
    configuration.onDemandEnabled = takeFlag(rest, "onDemandEnabled");
    configuration.onDemandRules = take(rest, "onDemandRules");
    if (auto protocol = take(rest, "protocol")) configuration.protocol = readProtocol(std::move(*protocol));
    return configuration;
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

// Returns the first problem found, or none for a valid entry. Members it does not know are
// accepted, as they are kept unmodelled. A key that is present with a null value counts as the
// wrong type, not as absent, even when the key is optional.
std::optional<std::string> configurationProblem(const json::Value& entry)
{
    if (!entry.is_object()) return "a saved configuration must be an object";
    // The type test is passed as a pointer to a member function of the JSON value, so one lambda
    // serves strings, booleans, arrays and objects.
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
    // Indexing a const object by a missing key is undefined, so this has to come after the check
    // that requires the identifier.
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

// Builds a random version 4 UUID in upper case: 32 hexadecimal digits with four hyphens, 36
// characters in the form 8-4-4-4-12.
std::string newIdentifier()
{
    std::random_device device;
    std::uniform_int_distribution<int> digit(0, 15);
    static const char* hex = "0123456789ABCDEF";
    std::string identifier;
    for (int i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) identifier += '-';
        int value = digit(device);
        // Digit 12, the first of the third group, holds the version.
        if (i == 12) value = 4;
        // Digit 16 holds the variant: the top two bits become 10 and the low two stay random, so a
        // drawn 13 gives 8 | 1 = 9, and the result is one of 8, 9, A or B.
        if (i == 16) value = 8 | (value & 3);
        identifier += hex[value];
    }
    return identifier;
}

// An identifier without a recorded revision reports 0.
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

// Replaces the list and returns whether anything changed, so the caller can skip a write.
// Unchanged entries keep their revision and the others take the next number: with lastRevision 7,
// an unchanged A at 3 stays at 3 and an edited B becomes 8, as does lastRevision. Revisions of
// removed entries are dropped, but lastRevision does not go back.
bool Preferences::replaceConfigurations(std::vector<SavedConfiguration> list)
{
    // The keys view strings inside configurations, so that list must stay untouched until the loop
    // below is done.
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
    // Removing or reordering entries uses no new number, so the revisions and the list itself are
    // compared as well.
    if (last == lastRevision && updated == revisions && list == configurations) return false;
    configurations = std::move(list);
    revisions = std::move(updated);
    lastRevision = last;
    return true;
}

// Gives none when the text does not parse, lacks a configurations array or holds a single invalid
// entry, so a partly valid list is never returned. Revision data is treated more leniently: values
// that are not integers are skipped and the defaults stand.
std::optional<Preferences> Preferences::read(std::string_view bytes)
{
    json::Value document;
    try {
        document = json::read(bytes);
    } catch (const platform::SystemError&) {
        return std::nullopt;
    }
    if (!document.is_object()) return std::nullopt;
    auto list = document.find("configurations");
    if (list == document.end() || !list->is_array()) return std::nullopt;
    for (const auto& entry : *list)
        if (configurationProblem(entry)) return std::nullopt;
    Preferences preferences;
    preferences.configurations.reserve(list->size());
    // Moves each entry out of the document, which is possible only because the whole list was
    // validated beforehand.
    for (auto& entry : *list) preferences.configurations.push_back(SavedConfiguration::read(std::move(entry)));
    if (auto revisions = document.find("revisions"); revisions != document.end() && revisions->is_object())
        for (const auto& [identifier, revision] : revisions->items())
            if (revision.is_number_integer()) preferences.revisions[identifier] = revision.get<std::int64_t>();
    if (auto last = document.find("lastRevision"); last != document.end() && last->is_number_integer())
        preferences.lastRevision = last->get<std::int64_t>();
    return preferences;
}

std::string Preferences::write() const
{
    json::Value list = json::Value::array();
    for (const auto& configuration : configurations) list.push_back(configuration.write());
    // Each inner pair starts with a string, so the JSON library builds an object here, not an
    // array.
    json::Value document = {{"configurations", std::move(list)}, {"revisions", revisions}, {"lastRevision", lastRevision}};
    return json::write(document) + "\n";
}

}  // namespace sim
