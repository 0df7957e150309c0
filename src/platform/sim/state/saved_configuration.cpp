#include "platform/sim/state/saved_configuration.h"

#include <algorithm>
#include <array>
#include <limits>
#include <random>
#include <stdexcept>
#include <unordered_map>

#include "platform/byte_block.h"
#include "platform/json_scan.h"
#include "platform/json_string_text.h"
#include "platform/sim/state/writer_form.h"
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

bool SavedConfiguration::isTunnelProvider() const
{
    return protocol && protocol->className == platform::ne::tunnelProviderProtocolClass;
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

namespace {

bool identifierBefore(const Revisions::Entry& entry, std::string_view identifier) { return entry.first < identifier; }

}  // namespace

Revisions::Revisions(std::initializer_list<Entry> entries)
{
    Gathered gathered;
    for (const auto& [identifier, revision] : entries) gathered.give(identifier, revision);
    *this = std::move(gathered).sorted();
}

std::int64_t Revisions::of(std::string_view identifier) const
{
    auto found = std::lower_bound(entries_.begin(), entries_.end(), identifier, identifierBefore);
    return found != entries_.end() && found->first == identifier ? found->second : 0;
}

void Revisions::set(std::string_view identifier, std::int64_t revision)
{
    auto found = std::lower_bound(entries_.begin(), entries_.end(), identifier, identifierBefore);
    if (found != entries_.end() && found->first == identifier)
        found->second = revision;
    else
        entries_.emplace(found, std::string(identifier), revision);
}

void Revisions::Gathered::give(std::string_view identifier, std::optional<std::int64_t> revision)
{
    given_.emplace_back(std::string(identifier), revision);
}

Revisions Revisions::Gathered::sorted() &&
{
    auto before = [](const auto& one, const auto& other) { return one.first < other.first; };
    // A file the system wrote is in order already, and needs one pass.
    bool ordered = true;
    for (std::size_t at = 1; at < given_.size() && ordered; ++at) ordered = given_[at - 1].first < given_[at].first;
    if (!ordered) {
        // The last one given of an identifier counts: first in the order, once the order is
        // reversed and then sorted without changing the order of equals.
        std::reverse(given_.begin(), given_.end());
        std::stable_sort(given_.begin(), given_.end(), before);
    }
    Revisions revisions;
    revisions.entries_.reserve(given_.size());
    for (std::size_t at = 0; at < given_.size();) {
        // The rest of a run of one identifier is told before its first is moved away.
        std::size_t next = at + 1;
        while (next < given_.size() && given_[next].first == given_[at].first) ++next;
        if (given_[at].second) revisions.entries_.emplace_back(std::move(given_[at].first), *given_[at].second);
        at = next;
    }
    given_.clear();
    return revisions;
}

namespace {

// The members of a store's revisions text, which the store's reader took, as that reader takes
// them: each identifier with its revision, or none for a value that is not an integer, in the
// order given (the last one of an identifier counts).
template <class Give>
class RevisionsWalk {
public:
    explicit RevisionsWalk(Give give) : give_(std::move(give)) {}

    bool null() { return other(); }
    bool boolean(bool) { return other(); }
    bool number_integer(std::int64_t value) { return integer(value); }
    bool number_unsigned(std::uint64_t value) { return integer(static_cast<std::int64_t>(value)); }
    bool number_float(double, const std::string&) { return other(); }
    bool string(std::string_view) { return other(); }
    bool key(std::string_view key)
    {
        // Kept, as the view is valid in this event only; its capacity is reused for the next.
        if (depth_ == 1) key_.assign(key);
        return true;
    }
    bool start_object(std::size_t) { return open(); }
    bool start_array(std::size_t) { return open(); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

private:
    bool integer(std::int64_t value)
    {
        if (depth_ == 1) give_(std::string_view(key_), std::optional<std::int64_t>(value));
        return true;
    }
    bool other()
    {
        if (depth_ == 1) give_(std::string_view(key_), std::optional<std::int64_t>());
        return true;
    }
    bool open()
    {
        other();
        ++depth_;
        return true;
    }
    bool close()
    {
        --depth_;
        return true;
    }

    Give give_;
    std::string key_;
    int depth_ = 0;
};

// Every revision the text gives, in order; false when it is not JSON.
template <class Give>
bool walkRevisions(std::string_view text, Give give)
{
    RevisionsWalk<Give> walk(std::move(give));
    return json::scan(text, walk);
}

}  // namespace

namespace {

// The first byte from `at` that ends a key as the writer writes it: its closing quote; null when a
// byte the writer escapes comes first.
const char* writtenKeyEnd(const char* at, const char* end)
{
    using namespace platform::byte_block;
    while (at != end) {
        if (end - at >= static_cast<std::ptrdiff_t>(blockSize)) {
            const Block block = load(at);
            const std::size_t offset =
                firstTrue((asSigned(block) < 0x20) | (block == '"') | (block == '\\') | (block == '/'));
            at += offset;
            if (offset == blockSize) continue;
        }
        const auto c = static_cast<unsigned char>(*at);
        if (c == '"') return at;
        if (c < 0x20 || c == '\\' || c == '/') return nullptr;
        ++at;
    }
    return nullptr;
}

// As std::string_view::compare, inline: a walk over many short keys compares each one twice.
int bytewiseOrder(std::string_view one, std::string_view other)
{
    const std::size_t common = std::min(one.size(), other.size());
    if (const int order = common == 0 ? 0 : __builtin_memcmp(one.data(), other.data(), common)) return order;
    return one.size() < other.size() ? -1 : one.size() > other.size() ? 1 : 0;
}

bool writtenPlainly(std::string_view text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\' || c == '/') return false;
    return true;
}

// An identifier's member in the text of revisions, or the place where it would go: its bytes, and
// its revision (0 for none).
struct RevisionPlace {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::int64_t revision = 0;
};

// The place of an identifier in revisions written as the writer writes them: {"id":n,...} with
// no space, the identifiers in byte order and none escaped, integers in their shortest form. One
// walk that builds no string, where a reading costs several times as much; none for a text in
// any other form, or an identifier that the writer escapes.
std::optional<RevisionPlace> placeInWrittenRevisions(std::string_view text, std::string_view identifier)
{
    if (!writtenPlainly(identifier)) return std::nullopt;
    if (text.size() < 2 || text.front() != '{' || text.back() != '}') return std::nullopt;
    const char* const begin = text.data();
    const char* const last = begin + text.size() - 1;  // the closing brace
    RevisionPlace place{text.size() - 1, text.size() - 1, 0};
    bool placed = false;
    std::string_view previous;
    const char* at = begin + 1;
    if (at == last) return place;
    for (bool first = true;; first = false) {
        const char* const member = at;
        if (*at != '"') return std::nullopt;
        const char* const keyBegin = ++at;
        at = writtenKeyEnd(at, last);
        if (!at) return std::nullopt;
        const std::string_view key(keyBegin, static_cast<std::size_t>(at - keyBegin));
        if (!first && bytewiseOrder(previous, key) >= 0) return std::nullopt;
        if (++at == last || *at != ':') return std::nullopt;
        const bool negative = ++at != last && *at == '-';
        if (negative) ++at;
        const char* const digits = at;
        // Its magnitude, negative, so that the lowest integer fits too.
        std::int64_t value = 0;
        while (at != last && *at >= '0' && *at <= '9') {
            if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, *at - '0', &value))
                return std::nullopt;
            ++at;
        }
        if (at == digits || (*digits == '0' && (at - digits > 1 || negative))) return std::nullopt;
        if (!negative && __builtin_sub_overflow(std::int64_t{0}, value, &value)) return std::nullopt;
        if (!placed) {
            if (const int order = bytewiseOrder(key, identifier); order >= 0) {
                const auto offset = static_cast<std::size_t>(member - begin);
                place = order == 0 ? RevisionPlace{offset, static_cast<std::size_t>(at - begin), value}
                                   : RevisionPlace{offset, offset, 0};
                placed = true;
            }
        }
        previous = key;
        if (at == last) return place;
        if (*at != ',') return std::nullopt;
        if (++at == last) return std::nullopt;
    }
}

}  // namespace

std::int64_t Preferences::revisionOf(const std::string& identifier) const
{
    if (storedRevisions.empty()) return revisions.of(identifier);
    std::lock_guard guard(lastLookUp_->mutex);
    LookUp& last = *lastLookUp_;
    if (file && last.file == file && last.text.data() == storedRevisions.data() &&
        last.text.size() == storedRevisions.size() && last.identifier == identifier)
        return last.revision;
    std::int64_t revision = 0;
    if (auto place = placeInWrittenRevisions(storedRevisions, identifier)) {
        revision = place->revision;
    } else {
        walkRevisions(storedRevisions, [&](std::string_view given, std::optional<std::int64_t> value) {
            if (given == identifier) revision = value.value_or(0);
        });
    }
    if (file) {
        last.file = file;
        last.text = storedRevisions;
        last.identifier = identifier;
        last.revision = revision;
    }
    return revision;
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

namespace {

// A store edited by hand may hold the largest revision there is: a save after it has none to give,
// and must fail rather than wrap round to a revision that an older copy may already hold.
std::int64_t revisionAfter(std::int64_t last)
{
    if (last == std::numeric_limits<std::int64_t>::max())
        throw std::overflow_error("The VPN configuration store's last revision is the largest there is.");
    return last + 1;
}

}  // namespace

bool Preferences::replaceConfigurations(std::vector<SavedConfiguration> list)
{
    std::unordered_map<std::string_view, const SavedConfiguration*> old;
    old.reserve(configurations.size());
    for (const auto& configuration : configurations) old.emplace(configuration.identifier, &configuration);
    Revisions::Gathered gathered;
    std::int64_t last = lastRevision;
    for (const auto& configuration : list) {
        auto found = old.find(configuration.identifier);
        bool same = found != old.end() && *found->second == configuration;
        if (!same) last = revisionAfter(last);
        gathered.give(configuration.identifier, same ? revisionOf(configuration.identifier) : last);
    }
    Revisions updated = std::move(gathered).sorted();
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
    if (found != configurations.end() && *found == configuration) return false;
    // Taken before anything changes, so that a store with no revision left keeps what it had.
    const std::int64_t next = revisionAfter(lastRevision);
    std::string identifier = configuration.identifier;
    if (found == configurations.end()) {
        configurations.push_back(std::move(configuration));
    } else {
        *found = std::move(configuration);
    }
    revisions.set(identifier, next);
    lastRevision = next;
    return true;
}

namespace {

// Builds the store straight from the parser's events: one pass, and no document of the whole
// file first; the one reader of the store. What it accepts is what json::read gives followed by
// configurationProblem() for each entry: a member given twice counts as its last. Each modelled
// member goes straight to its place in the entry; only what the simulation keeps unread (rules,
// provider configurations, unmodelled members) is built as values.
class StoreBuilder {
public:
    StoreBuilder(Preferences& preferences, EntrySink& entries) : preferences_(preferences), entries_(entries) {}

    // The scanner's place in the text, from which an entry's bytes are told: only then can a sink
    // take stored entries, each checked but not built.
    void follow(const char* const& at)
    {
        cursor_ = &at;
        checkOnly_ = entries_.takesStoredEntries();
    }

    bool null()
    {
        return scalar(Scalar::other, [] { return json::Value(nullptr); });
    }
    bool boolean(bool value)
    {
        flag_ = value;
        return scalar(Scalar::boolean, [value] { return json::Value(value); });
    }
    bool number_integer(json::Value::number_integer_t value)
    {
        integer_ = value;
        return scalar(Scalar::integer, [value] { return json::Value(value); });
    }
    bool number_unsigned(json::Value::number_unsigned_t value)
    {
        // As nlohmann/json gives an unsigned number as a signed one: the same bits.
        integer_ = static_cast<std::int64_t>(value);
        return scalar(Scalar::integer, [value] { return json::Value(value); });
    }
    bool number_float(json::Value::number_float_t value, const json::Value::string_t&)
    {
        return scalar(Scalar::other, [value] { return json::Value(value); });
    }
    bool string(std::string_view value)
    {
        text_ = value;
        return scalar(Scalar::text, [value] { return json::Value(std::string(value)); });
    }
    bool binary(json::Value::binary_t&) { return false; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) { return false; }

    // A checking reader takes an entry or the revisions in the writer's form straight from the
    // text, as their events would have given them.
    const char* skim(const char* at, const char* end)
    {
        if (!checkOnly_ || frames_.empty() || at == end || *at != '{') return nullptr;
        const Kind kind = frames_.back().kind;
        if (kind == Kind::list && state_ == List::valid) {
            auto entry = writer_form::entryAt(at, end);
            if (!entry) return nullptr;
            SavedConfiguration given;
            given.identifier = entry->identifier;
            given.enabled = entry->enabled;
            given.onDemandEnabled = entry->onDemandEnabled;
            if (entry->hasProtocol) {
                SavedProtocol& protocol = given.protocol.emplace();
                if (entry->protocolClass == platform::ne::tunnelProviderProtocolClass)
                    protocol.className = entry->protocolClass;
                if (entry->providerBundleIdentifier)
                    protocol.providerBundleIdentifier = std::string(*entry->providerBundleIdentifier);
            }
            entries_.add(std::move(given), std::string_view(at, static_cast<std::size_t>(entry->end - at)));
            return entry->end;
        }
        if (kind == Kind::document && key_ == "revisions") {
            const char* past = writer_form::revisionsEnd(at, end);
            if (!past) return nullptr;
            revisions_.clear();
            preferences_.storedRevisions = std::string_view(at, static_cast<std::size_t>(past - at));
            return past;
        }
        return nullptr;
    }

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string_view key)
    {
        Frame& frame = frames_.back();
        switch (frame.kind) {
        case Kind::generic:
            frame.slot = &frame.value->get_ref<json::Object&>()[std::string(key)];
            break;
        case Kind::entry:
            member_ = entryMember(key);
            if (member_ == unmodelled) frame.slot = &entry_.configuration.unmodelled[std::string(key)];
            break;
        case Kind::protocol:
            member_ = protocolMember(key);
            if (member_ == unmodelled) frame.slot = &protocol_.protocol.unmodelled[std::string(key)];
            break;
        case Kind::document:
        case Kind::revisions:
            key_.assign(key);
            break;
        case Kind::list:
        case Kind::storedRevisions:
        case Kind::rules:
        case Kind::skipped:
            break;
        }
        return true;
    }

    // Whether the document was a whole, valid store; its revisions then go to the store.
    bool finished()
    {
        if (state_ != List::valid) return false;
        preferences_.revisions = std::move(revisions_).sorted();
        return true;
    }

private:
    // `rules` is an entry's rules, checked and not built.
    // `storedRevisions` are the revisions, checked as JSON and kept as their text.
    enum class Kind : std::uint8_t {
        document,
        list,
        entry,
        protocol,
        revisions,
        storedRevisions,
        rules,
        generic,
        skipped
    };
    enum class List : std::uint8_t { missing, invalid, valid };
    enum class Scalar : std::uint8_t { text, boolean, integer, other };
    // How the last value given for a modelled member fits it.
    enum class Fit : std::uint8_t { absent, fit, unfit, rules };
    // The members an entry and its protocol model; each key differs in length from the others of
    // its object, so a key is compared with one of them at most.
    enum Member : int {
        unmodelled = -1,
        identifier = 0,
        localizedDescription,
        enabled,
        onDemandEnabled,
        onDemandRules,
        protocol,
        entryMembers
    };
    enum ProtocolMember : int {
        className = 0,
        providerBundleIdentifier,
        serverAddress,
        providerConfiguration,
        protocolMembers
    };

    struct Frame {
        Kind kind = Kind::skipped;
        json::Value* value = nullptr;  // a generic container
        json::Value* slot = nullptr;   // where the next member of an object goes
    };
    // An open entry or protocol object: entries only open in the list, protocols only in an
    // entry, so one of each is open at a time.
    struct EntryReading {
        SavedConfiguration configuration;
        std::array<Fit, entryMembers> fits{};
    };
    struct ProtocolReading {
        SavedProtocol protocol;
        json::Value providerConfiguration;  // the last one given, built as a value
        std::array<Fit, protocolMembers> fits{};
    };

    static int entryMember(std::string_view key)
    {
        static constexpr std::array<std::string_view, entryMembers> keys{"identifier",    "localizedDescription",
                                                                         "enabled",       "onDemandEnabled",
                                                                         "onDemandRules", "protocol"};
        for (int at = 0; at < entryMembers; ++at)
            if (key == keys[static_cast<std::size_t>(at)]) return at;
        return unmodelled;
    }

    static int protocolMember(std::string_view key)
    {
        static constexpr std::array<std::string_view, protocolMembers> keys{"class", "providerBundleIdentifier",
                                                                            "serverAddress", "providerConfiguration"};
        for (int at = 0; at < protocolMembers; ++at)
            if (key == keys[static_cast<std::size_t>(at)]) return at;
        return unmodelled;
    }

    static Fit fitOf(bool fits) { return fits ? Fit::fit : Fit::unfit; }

    // Where a generic value goes in the top frame.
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

    void setText(std::optional<std::string>& into, Fit& fit, Scalar kind)
    {
        fit = fitOf(kind == Scalar::text);
        if (kind == Scalar::text && !checkOnly_) into = std::string(text_);
    }

    // A scalar in the top frame; `value` makes it as a value, for a frame that keeps values.
    template <class MakeValue>
    bool scalar(Scalar kind, MakeValue value)
    {
        if (frames_.empty()) return false;
        Frame& top = frames_.back();
        switch (top.kind) {
        case Kind::document:
            if (key_ == "configurations") {
                entries_.clear();
                state_ = List::invalid;
            } else if (key_ == "revisions") {
                revisions_.clear();
                preferences_.storedRevisions = {};
            } else if (key_ == "lastRevision") {
                preferences_.lastRevision = kind == Scalar::integer ? integer_ : 0;
            }
            return true;
        case Kind::list:
            state_ = List::invalid;
            return true;
        case Kind::revisions:
            // The writer puts them in order, so the hint makes each insertion cheap.
            revisions_.give(key_, kind == Scalar::integer ? std::optional<std::int64_t>(integer_) : std::nullopt);
            return true;
        case Kind::entry:
            entryScalar(kind, value);
            return true;
        case Kind::protocol:
            protocolScalar(kind, value);
            return true;
        case Kind::rules:
            entry_.fits[onDemandRules] = Fit::unfit;
            return true;
        case Kind::storedRevisions:
            return true;
        case Kind::generic:
            placeValue(top, value());
            return true;
        case Kind::skipped:
            return true;
        }
        return true;
    }

    template <class MakeValue>
    void entryScalar(Scalar kind, MakeValue& value)
    {
        SavedConfiguration& configuration = entry_.configuration;
        auto& fits = entry_.fits;
        switch (member_) {
        case unmodelled:
            if (!checkOnly_) placeValue(frames_.back(), value());
            break;
        case identifier:
            fits[identifier] = fitOf(kind == Scalar::text && !text_.empty());
            if (kind == Scalar::text) configuration.identifier = text_;
            break;
        case localizedDescription:
            setText(configuration.localizedDescription, fits[localizedDescription], kind);
            break;
        case enabled:
            fits[enabled] = fitOf(kind == Scalar::boolean);
            if (kind == Scalar::boolean) configuration.enabled = flag_;
            break;
        case onDemandEnabled:
            fits[onDemandEnabled] = fitOf(kind == Scalar::boolean);
            if (kind == Scalar::boolean) configuration.onDemandEnabled = flag_;
            break;
        default:  // rules and protocol are containers
            fits[static_cast<std::size_t>(member_)] = Fit::unfit;
            break;
        }
    }

    template <class MakeValue>
    void protocolScalar(Scalar kind, MakeValue& value)
    {
        SavedProtocol& protocol = protocol_.protocol;
        auto& fits = protocol_.fits;
        switch (member_) {
        case unmodelled:
            if (!checkOnly_) placeValue(frames_.back(), value());
            break;
        case className:
            fits[className] = fitOf(kind == Scalar::text);
            if (kind == Scalar::text && (!checkOnly_ || text_ == platform::ne::tunnelProviderProtocolClass))
                protocol.className = text_;
            else
                protocol.className.clear();
            break;
        case providerBundleIdentifier:
            // Kept when checking too: it tells which entry is a provider's.
            fits[providerBundleIdentifier] = fitOf(kind == Scalar::text);
            if (kind == Scalar::text) protocol.providerBundleIdentifier = std::string(text_);
            break;
        case serverAddress:
            setText(protocol.serverAddress, fits[serverAddress], kind);
            break;
        default:  // a provider configuration is an object
            fits[providerConfiguration] = Fit::unfit;
            break;
        }
    }

    // The kind of the container that opens now in the top frame, and where a generic one goes.
    Kind placeContainer(bool object, json::Value*& into)
    {
        Frame& top = frames_.back();
        switch (top.kind) {
        case Kind::document:
            if (key_ == "configurations") {
                entries_.clear();
                state_ = object ? List::invalid : List::valid;
                return object ? Kind::skipped : Kind::list;
            }
            if (key_ == "revisions") {
                revisions_.clear();
                preferences_.storedRevisions = {};
                if (object && checkOnly_) {
                    revisionsBegin_ = *cursor_ - 1;
                    return Kind::storedRevisions;
                }
                return object ? Kind::revisions : Kind::skipped;
            }
            if (key_ == "lastRevision") preferences_.lastRevision = 0;
            return Kind::skipped;
        case Kind::list:
            if (object) return Kind::entry;
            state_ = List::invalid;
            return Kind::skipped;
        case Kind::revisions:
            revisions_.give(key_, std::nullopt);
            return Kind::skipped;
        case Kind::storedRevisions:
            return Kind::skipped;
        case Kind::entry:
            switch (member_) {
            case unmodelled:
                if (checkOnly_) return Kind::skipped;
                break;
            case onDemandRules:
                if (object) {
                    entry_.fits[onDemandRules] = Fit::unfit;
                    return Kind::skipped;
                }
                if (checkOnly_) {
                    entry_.fits[onDemandRules] = Fit::fit;
                    return Kind::rules;
                }
                // Checked once the entry is whole: only the last value given counts.
                entry_.fits[onDemandRules] = Fit::rules;
                entry_.configuration.onDemandRules = json::Value::array();
                into = &*entry_.configuration.onDemandRules;
                return Kind::generic;
            case protocol:
                if (object) return Kind::protocol;
                entry_.fits[protocol] = Fit::unfit;
                return Kind::skipped;
            default:
                entry_.fits[static_cast<std::size_t>(member_)] = Fit::unfit;
                return Kind::skipped;
            }
            break;
        case Kind::protocol:
            if (member_ == unmodelled) {
                if (checkOnly_) return Kind::skipped;
                break;
            }
            if (member_ == providerConfiguration && object) {
                protocol_.fits[providerConfiguration] = Fit::fit;
                if (checkOnly_) return Kind::skipped;
                protocol_.providerConfiguration = json::Value::object();
                into = &protocol_.providerConfiguration;
                return Kind::generic;
            }
            protocol_.fits[static_cast<std::size_t>(member_)] = Fit::unfit;
            return Kind::skipped;
        case Kind::rules:
            // Each rule is an object.
            if (!object) entry_.fits[onDemandRules] = Fit::unfit;
            return Kind::skipped;
        case Kind::generic:
            break;
        case Kind::skipped:
            return Kind::skipped;
        }
        into = placeValue(top, object ? json::Value::object() : json::Value::array());
        return Kind::generic;
    }

    bool open(bool object)
    {
        if (frames_.size() >= static_cast<std::size_t>(json::maximumDepth)) return false;
        if (frames_.empty()) {
            frames_.push_back(Frame{object ? Kind::document : Kind::skipped});
            return true;
        }
        json::Value* into = nullptr;
        Kind kind = placeContainer(object, into);
        if (kind == Kind::entry) {
            entry_ = EntryReading{};
            if (cursor_) entryBegin_ = *cursor_ - 1;  // at its opening brace
        }
        if (kind == Kind::protocol) protocol_ = ProtocolReading{};
        frames_.push_back(Frame{kind, into, nullptr});
        return true;
    }

    bool close()
    {
        const Kind kind = frames_.back().kind;
        frames_.pop_back();
        if (kind == Kind::protocol) {
            // The entry's "protocol" member is this object, read now; the entry decides when it closes.
            const auto& fits = protocol_.fits;
            const bool fit = fits[className] == Fit::fit && fits[providerBundleIdentifier] != Fit::unfit &&
                             fits[serverAddress] != Fit::unfit && fits[providerConfiguration] != Fit::unfit;
            entry_.fits[protocol] = fitOf(fit);
            if (fit) {
                if (fits[providerConfiguration] == Fit::fit && !checkOnly_)
                    protocol_.protocol.providerConfiguration =
                        std::move(protocol_.providerConfiguration.get_ref<json::Object&>());
                entry_.configuration.protocol = std::move(protocol_.protocol);
            }
        } else if (kind == Kind::storedRevisions) {
            preferences_.storedRevisions =
                std::string_view(revisionsBegin_, static_cast<std::size_t>(*cursor_ - revisionsBegin_));
        } else if (kind == Kind::entry && state_ == List::valid) {
            if (entryIsFit())
                entries_.add(std::move(entry_.configuration),
                             checkOnly_
                                 ? std::string_view(entryBegin_, static_cast<std::size_t>(*cursor_ - entryBegin_))
                                 : std::string_view());
            else
                state_ = List::invalid;
        }
        return true;
    }

    bool entryIsFit() const
    {
        const auto& fits = entry_.fits;
        if (fits[identifier] != Fit::fit) return false;
        for (int member = localizedDescription; member < entryMembers; ++member)
            if (fits[static_cast<std::size_t>(member)] == Fit::unfit) return false;
        if (fits[onDemandRules] == Fit::rules)
            for (const auto& rule : *entry_.configuration.onDemandRules)
                if (!rule.is_object()) return false;
        return true;
    }

    Preferences& preferences_;
    EntrySink& entries_;
    std::vector<Frame> frames_;
    EntryReading entry_;
    ProtocolReading protocol_;
    int member_ = unmodelled;  // of the open entry or protocol, the modelled member whose value comes next
    std::string key_;          // the last key of the document or of its revisions
    Revisions::Gathered revisions_;
    std::string_view text_;  // the last text, valid in its event only
    const char* const* cursor_ = nullptr;
    bool checkOnly_ = false;
    const char* entryBegin_ = nullptr;
    const char* revisionsBegin_ = nullptr;
    bool flag_ = false;
    std::int64_t integer_ = 0;
    List state_ = List::missing;
};

}  // namespace

namespace {

// The list itself, for a reader that keeps it.
class KeptEntries final : public EntrySink {
public:
    explicit KeptEntries(std::vector<SavedConfiguration>& list) : list_(list) {}
    void add(SavedConfiguration&& entry, std::string_view) override { list_.push_back(std::move(entry)); }
    void clear() override { list_.clear(); }

private:
    std::vector<SavedConfiguration>& list_;
};

}  // namespace

std::optional<Preferences> Preferences::read(std::string_view bytes)
{
    Preferences preferences;
    KeptEntries kept(preferences.configurations);
    if (!read(bytes, preferences, kept)) return std::nullopt;
    return preferences;
}

std::optional<Preferences> Preferences::read(std::string_view bytes, EntrySink& entries)
{
    Preferences preferences;
    if (!read(bytes, preferences, entries)) return std::nullopt;
    return preferences;
}

bool Preferences::read(std::string_view bytes, Preferences& preferences, EntrySink& entries)
{
    {
        StoreBuilder builder(preferences, entries);
        if (json::scan(bytes, builder)) return builder.finished();
    }
    // Refused: the verdict is the parser's, whose reading of JSON the scanner follows.
    // The parser takes a NUL byte for the end of the input.
    if (bytes.find('\0') != std::string_view::npos) return false;
    preferences = Preferences();
    entries.clear();
    StoreBuilder builder(preferences, entries);
    try {
        return nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &builder) && builder.finished();
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

SavedConfiguration readStoredEntry(std::string_view stored)
{
    std::string document = R"({"configurations":[)";
    document.append(stored).append("]}");
    auto read = Preferences::read(document);
    if (!read || read->configurations.size() != 1)
        throw std::logic_error("a stored entry that the store's reader took does not read back");
    return std::move(read->configurations.front());
}

std::string Preferences::write() const
{
    json::Value list = json::Value::array();
    for (const auto& configuration : configurations) list.push_back(configuration.write());
    json::Value written = json::Value::object();
    for (const auto& [identifier, revision] : revisions.entries()) written[identifier] = revision;
    json::Value document = {{"configurations", std::move(list)},
                            {"revisions", std::move(written)},
                            {"lastRevision", lastRevision}};
    return json::write(document) + "\n";
}

namespace {

void appendRevisions(std::string& out, const Revisions& revisions)
{
    out += '{';
    for (const auto& [identifier, revision] : revisions.entries()) {
        if (out.back() != '{') out += ',';
        out += '"';
        json::string_text::appendEscaped(out, identifier);
        out += "\":";
        out += std::to_string(revision);
    }
    out += '}';
}

constexpr std::string_view storeHead = R"({"configurations":[)";

}  // namespace

void StoredPreferences::Reading::keep(std::shared_ptr<const FileBytes> file)
{
    if (also_) also_->keep(std::move(file));
}

StoredPreferences::Reading::Reading(std::shared_ptr<const FileBytes> file, EntrySink* also)
    : file_(std::move(file)), also_(also)
{
    kept_ = file_->size() <= std::numeric_limits<std::uint32_t>::max();
    if (!kept_) return;
    // Bounds that no store exceeds, by the shortest entry there is: as large blocks, they are
    // mapped, and only what the entries take is ever touched.
    entries_.reserve(file_->size() / std::string_view(R"({"identifier":"x"},)").size() + 1);
    identifiers_.reserve(file_->size());
}

void StoredPreferences::Reading::add(SavedConfiguration&& entry, std::string_view stored)
{
    const char* begin = file_->data();
    if (kept_ && !stored.empty() && stored.data() >= begin && stored.data() + stored.size() <= begin + file_->size()) {
        entries_.push_back(Entry{static_cast<std::uint32_t>(stored.data() - begin),
                                 static_cast<std::uint32_t>(stored.size()),
                                 static_cast<std::uint32_t>(identifiers_.size()),
                                 static_cast<std::uint32_t>(entry.identifier.size())});
        identifiers_ += entry.identifier;
    } else {
        kept_ = false;
    }
    if (also_) also_->add(std::move(entry), stored);
}

void StoredPreferences::Reading::clear()
{
    entries_.clear();
    identifiers_.clear();
    kept_ = file_->size() <= std::numeric_limits<std::uint32_t>::max();
    if (also_) also_->clear();
}

std::optional<StoredPreferences> StoredPreferences::Reading::finished(Preferences read) &&
{
    if (!kept_) return std::nullopt;
    StoredPreferences stored;
    stored.file_ = file_;
    stored.entries_ = std::move(entries_);
    stored.identifiers_ = std::make_shared<const std::string>(std::move(identifiers_));
    stored.header_ = std::move(read);
    stored.header_.configurations.clear();
    if (!stored.header_.storedRevisions.empty()) stored.header_.file = file_;
    return stored;
}

StoredPreferences::StoredPreferences()
    : file_(std::make_shared<const FileBytes>()), identifiers_(std::make_shared<const std::string>())
{
}

std::optional<StoredPreferences> StoredPreferences::read(std::shared_ptr<const FileBytes> file)
{
    Reading reading(file);
    auto read = Preferences::read(file->view(), reading);
    if (!read) return std::nullopt;
    return std::move(reading).finished(std::move(*read));
}

const StoredPreferences::Entry* StoredPreferences::find(std::string_view identifier) const
{
    for (const auto& entry : entries_)
        if (identifierOf(entry) == identifier) return &entry;
    return nullptr;
}

Preferences StoredPreferences::withOnly(const std::optional<std::string>& identifier) const
{
    Preferences only;
    only.lastRevision = header_.lastRevision;
    if (!identifier) return only;
    if (const Entry* entry = find(*identifier)) only.configurations.push_back(readStoredEntry(entryBytes(*entry)));
    if (std::int64_t revision = revisionOf(*identifier)) only.revisions.set(*identifier, revision);
    return only;
}

void StoredPreferences::appendRevisionsWith(std::string& out, const std::string& identifier,
                                            std::int64_t revision) const
{
    const std::string_view text = header_.storedRevisions;
    if (auto place = placeInWrittenRevisions(text, identifier)) {
        // Written as the writer writes them, so only the one member changes.
        const std::string member = '"' + identifier + "\":" + std::to_string(revision);
        out += text.substr(0, place->begin);
        if (place->begin == text.size() - 1 && text.size() > 2) out += ',';
        out += member;
        if (place->begin == place->end && place->begin != text.size() - 1) out += ',';
        out += text.substr(place->end);
        return;
    }
    Revisions revisions = header_.revisions;
    if (!text.empty()) {
        Revisions::Gathered gathered;
        // The store's reader took this very text.
        if (!walkRevisions(text, [&](std::string_view identifier, std::optional<std::int64_t> revision) {
                gathered.give(identifier, revision);
            }))
            throw std::logic_error("the revisions of a store that its reader took do not read back");
        revisions = std::move(gathered).sorted();
    }
    revisions.set(identifier, revision);
    appendRevisions(out, revisions);
}

std::optional<StoredPreferences> StoredPreferences::put(const SavedConfiguration& configuration) const
{
    try {
        auto next = spliced(configuration);
        // What was copied from a map is what the file held only if no page of it was lost meanwhile.
        if (file_->intact()) return next;
    } catch (const std::logic_error&) {
        // Bytes that the store's reader took read back, unless a map of them lost pages.
        if (file_->intact()) throw;
    }
    throw std::runtime_error("The VPN configuration store was cut short while it was read.");
}

std::optional<StoredPreferences> StoredPreferences::spliced(const SavedConfiguration& configuration) const
{
    const Entry* replaced = find(configuration.identifier);
    if (replaced && readStoredEntry(entryBytes(*replaced)) == configuration) return std::nullopt;
    const std::string written = json::write(configuration.write());
    const std::int64_t last = revisionAfter(header_.lastRevision);

    // The list as the file holds it, from its first entry to the end of its last: between them
    // there is nothing but the commas and the space around them.
    const std::size_t first = entries_.empty() ? 0 : entries_.front().begin;
    const std::size_t end = entries_.empty() ? 0 : entries_.back().begin + entries_.back().size;
    const std::string_view file = file_->view();
    auto bytes = std::make_shared<std::string>();
    bytes->reserve(storeHead.size() + (end - first) + written.size() + header_.storedRevisions.size() +
                   configuration.identifier.size() + 64);
    *bytes += storeHead;

    StoredPreferences next;
    next.entries_.reserve(entries_.size() + (replaced ? 0 : 1));
    // Every offset is within the file, so one check of its size at the end keeps them all.
    auto add = [&](const Entry& entry, std::size_t begin, std::size_t size) {
        next.entries_.push_back(Entry{static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(size),
                                      entry.identifierBegin, entry.identifierSize});
    };
    if (replaced) {
        *bytes += file.substr(first, replaced->begin - first);
        *bytes += written;
        *bytes += file.substr(replaced->begin + replaced->size, end - (replaced->begin + replaced->size));
        for (const auto& entry : entries_) {
            const std::size_t begin = storeHead.size() + (entry.begin - first);
            if (&entry < replaced)
                add(entry, begin, entry.size);
            else if (&entry == replaced)
                add(entry, begin, written.size());
            else
                add(entry, begin - replaced->size + written.size(), entry.size);
        }
        next.identifiers_ = identifiers_;
    } else {
        *bytes += file.substr(first, end - first);
        if (!entries_.empty()) *bytes += ',';
        for (const auto& entry : entries_) add(entry, storeHead.size() + (entry.begin - first), entry.size);
        add(Entry{0, 0, static_cast<std::uint32_t>(identifiers_->size()),
                  static_cast<std::uint32_t>(configuration.identifier.size())},
            bytes->size(), written.size());
        *bytes += written;
        next.identifiers_ = std::make_shared<const std::string>(*identifiers_ + configuration.identifier);
    }
    *bytes += R"(],"lastRevision":)";
    *bytes += std::to_string(last);
    *bytes += R"(,"revisions":)";
    const std::size_t revisionsBegin = bytes->size();
    appendRevisionsWith(*bytes, configuration.identifier, last);
    const std::size_t revisionsSize = bytes->size() - revisionsBegin;
    *bytes += "}\n";
    if (bytes->size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("The VPN configuration store would grow beyond 4 GiB.");

    next.file_ = std::make_shared<const FileBytes>(std::move(*bytes));
    next.header_.lastRevision = last;
    next.header_.storedRevisions = next.file_->view().substr(revisionsBegin, revisionsSize);
    next.header_.file = next.file_;
    return next;
}

}  // namespace sim
