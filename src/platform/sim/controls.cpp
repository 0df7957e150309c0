/*
 * Converts the simulator's controls to and from JSON, and hands out a planned start failure once.
 * Defaults are expressed by absence: write leaves them out, and read keeps them for missing,
 * mistyped or unknown entries.
 */
#include "platform/sim/controls.h"

namespace sim {

std::optional<std::string> Controls::takeFailStart()
{
    std::optional<std::string> text = std::move(providerFailStart);
    // Moving from an optional leaves it engaged, so without the reset a second call would still
    // find a value.
    providerFailStart.reset();
    return text;
}

json::Value Controls::write() const
{
    json::Value value = json::Value::object();
    if (providerReply != ProviderReply::live)
        value["providerReply"] = providerReply == ProviderReply::none ? "none" : "file";
    if (providerFailStart) value["providerFailStart"] = *providerFailStart;
    return value;
}

Controls Controls::read(const json::Value& value)
{
    Controls controls;
    if (!value.is_object()) return controls;
    if (auto reply = value.find("providerReply"); reply != value.end() && reply->is_string()) {
        if (*reply == "none") controls.providerReply = ProviderReply::none;
        if (*reply == "file") controls.providerReply = ProviderReply::file;
    }
    if (auto text = value.find("providerFailStart"); text != value.end() && text->is_string())
        controls.providerFailStart = text->get<std::string>();
    return controls;
}

}  // namespace sim
