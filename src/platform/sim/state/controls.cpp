/*
 * Converts the provider's scripted controls to JSON and back, and hands out the one-time start
 * failure. Fields that hold their default are left out when writing, and reading starts from the
 * defaults, so an absent field and a default one mean the same. A field of the wrong type is
 * ignored without affecting the others.
 */
#include "platform/sim/state/controls.h"

namespace sim {

const char* replyWord(ProviderReply reply)
{
    switch (reply) {
    case ProviderReply::none:
        return "none";
    case ProviderReply::file:
        return "file";
    case ProviderReply::silent:
        return "silent";
    case ProviderReply::live:
        break;
    }
    return "live";
}

std::optional<std::string> Controls::takeFailStart()
{
    std::optional<std::string> text = std::move(providerFailStart);
    // Moving out of an optional leaves it engaged with a moved-from string, so without this reset
    // the next start would fail as well.
    providerFailStart.reset();
    return text;
}

json::Value Controls::write() const
{
    json::Value value = json::Value::object();
    if (providerReply != ProviderReply::live) value["providerReply"] = replyWord(providerReply);
    if (providerFailStart) value["providerFailStart"] = *providerFailStart;
    if (connectDelayMs != defaultConnectDelayMs) value["connectDelayMs"] = connectDelayMs;
    return value;
}

Controls Controls::read(const json::Value& value)
{
    Controls controls;
    if (!value.is_object()) return controls;
    // "live" is not among the words tried, because it is the default; an unknown word ends up
    // there too.
    if (auto reply = value.find("providerReply"); reply != value.end() && reply->is_string())
        for (ProviderReply known : {ProviderReply::none, ProviderReply::file, ProviderReply::silent})
            if (*reply == replyWord(known)) controls.providerReply = known;
    if (auto text = value.find("providerFailStart"); text != value.end() && text->is_string())
        controls.providerFailStart = text->get<std::string>();
    // A delay out of range is nobody's: the default holds.
    if (auto delay = value.find("connectDelayMs"); delay != value.end() && delay->is_number_integer())
        if (auto ms = delay->get<std::int64_t>(); ms >= 0 && ms <= longestConnectDelayMs) controls.connectDelayMs = ms;
    return controls;
}

}  // namespace sim
