/*
 * Matches store text against one fixed layout in a single forward pass, building no parsed tree. A
 * small cursor moves over the caller's characters, and the two public functions ask it for each
 * expected piece in turn, giving up at the first mismatch. Nothing is copied: the resulting views
 * and end pointer refer to the caller's text, which must outlive them.
 */
#include "platform/sim/state/writer_form.h"

#include <cstdint>
#include <cstring>

#include "platform/json_scan.h"

namespace sim::writer_form {

namespace {

class Text {
public:
    Text(const char* at, const char* end) : at_(at), end_(end) {}

    const char* at() const { return at_; }

    bool take(char c)
    {
        if (at_ == end_ || *at_ != c) return false;
        ++at_;
        return true;
    }
    // A word known when compiled, compared eight bytes at a time without a call.
    template <std::size_t size>
    bool take(const char (&word)[size])
    {
        // The array size counts the terminating null, which the text does not hold.
        constexpr std::size_t length = size - 1;
        if (static_cast<std::size_t>(end_ - at_) < length) return false;
        std::uint64_t differ = 0;
        std::size_t at = 0;
        // The length check above keeps these reads inside the text. The ten bytes of "enabled":
        // take one chunk and two single bytes. A mismatch leaves the position alone, so the caller
        // can try the next optional member.
        for (; at + 8 <= length; at += 8) differ |= chunk(at_ + at) ^ chunk(word + at);
        for (; at < length; ++at) differ |= static_cast<std::uint64_t>(at_[at] ^ word[at]);
        if (differ != 0) return false;
        at_ += length;
        return true;
    }

    // After a member: whether the object went on or ended, in `more`; false for neither.
    bool next(bool& more)
    {
        if (take('}')) {
            more = false;
            return true;
        }
        // Leaves `more` as it was, so callers must come here with it true.
        return take(',');
    }

    // A string without escapes, its opening quote next.
    std::optional<std::string_view> string()
    {
        if (!take('"')) return std::nullopt;
        const char* text = at_;
        const char* past = platform::json::scan_detail::plainRunEnd(text, text, end_);
        if (!past || *past != '"') return std::nullopt;
        at_ = past + 1;
        return std::string_view(text, static_cast<std::size_t>(past - text));
    }

    std::optional<bool> boolean()
    {
        if (take("true")) return true;
        if (take("false")) return false;
        return std::nullopt;
    }

    // An integer of at most 18 digits, which fits every reader's integer.
    bool integer()
    {
        // The sign is optional and not counted as a digit: -0 passes, while 007 fails for its
        // leading zero.
        take('-');
        const char* first = at_;
        while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
        const auto digits = at_ - first;
        return digits > 0 && digits <= 18 && (*first != '0' || digits == 1);
    }

private:
    static std::uint64_t chunk(const char* from)
    {
        std::uint64_t value;
        // Copying allows a read at any alignment; byte order is irrelevant because chunks are only
        // tested for equality.
        std::memcpy(&value, from, sizeof value);
        return value;
    }

    const char* at_;
    const char* end_;
};

// A protocol of the writer's form: its members in byte order, each optional but the class.
bool readProtocol(Text& text, Entry& entry)
{
    if (!text.take('{')) return false;
    entry.hasProtocol = true;
    bool more = true;
    if (!text.take(R"("class":)")) return false;
    auto className = text.string();
    if (!className || !text.next(more)) return false;
    entry.protocolClass = *className;
    if (more && text.take(R"("providerBundleIdentifier":)")) {
        entry.providerBundleIdentifier = text.string();
        if (!entry.providerBundleIdentifier || !text.next(more)) return false;
    }
    // The address is checked for form but not kept.
    if (more && text.take(R"("serverAddress":)") && (!text.string() || !text.next(more))) return false;
    // A member that is unknown or out of order matched nothing above, so `more` is still true and
    // the protocol is declined.
    return !more;
}

}  // namespace

std::optional<Entry> entryAt(const char* at, const char* end)
{
    Text text(at, end);
    Entry entry;
    if (!text.take('{')) return std::nullopt;
    bool more = true;
    if (text.take(R"("enabled":)")) {
        entry.enabled = text.boolean();
        if (!entry.enabled || !text.next(more)) return std::nullopt;
    }
    // An object that ended after its enabled member has no identifier and is declined.
    if (!more || !text.take(R"("identifier":)")) return std::nullopt;
    auto identifier = text.string();
    if (!identifier || identifier->empty() || !text.next(more)) return std::nullopt;
    entry.identifier = *identifier;
    if (more && text.take(R"("localizedDescription":)") && (!text.string() || !text.next(more))) return std::nullopt;
    if (more && text.take(R"("onDemandEnabled":)")) {
        entry.onDemandEnabled = text.boolean();
        if (!entry.onDemandEnabled || !text.next(more)) return std::nullopt;
    }
    if (more && text.take(R"("protocol":)") && (!readProtocol(text, entry) || !text.next(more))) return std::nullopt;
    // This also catches a trailing comma: {"identifier":"x",} leaves `more` true with nothing
    // matched.
    if (more) return std::nullopt;  // a member that the writer's form has no place for
    entry.end = text.at();
    return entry;
}

const char* revisionsEnd(const char* at, const char* end)
{
    Text text(at, end);
    if (!text.take('{')) return nullptr;
    // Only an empty object may close here; after a comma the loop demands another key, so {"a":1,}
    // gives null.
    if (text.take('}')) return text.at();
    for (;;) {
        if (!text.string() || !text.take(':') || !text.integer()) return nullptr;
        if (text.take('}')) return text.at();
        if (!text.take(',')) return nullptr;
    }
}

}  // namespace sim::writer_form
