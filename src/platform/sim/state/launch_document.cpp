/*
 * Turns the data handed to a launch into JSON text and back. Option values travel as lowercase
 * hexadecimal, two digits a byte. Reading is strict: a missing required field, a wrong type or a
 * malformed option value throws, and no partly filled document is returned.
 */
#include "platform/sim/state/launch_document.h"

#include <stdexcept>

namespace sim {

namespace json = platform::json;

namespace {

// Option values are bytes, and JSON text must be UTF-8.
std::string hex(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    // Taken as unsigned, so a byte of 0x80 or more still gives indexes from 0 to 15. 0x4F becomes
    // "4f".
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

int digit(char c)
{
    // Only the digits that hex writes are accepted; uppercase letters throw.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw std::invalid_argument("not a hexadecimal digit");
}

std::string unhex(const std::string& text)
{
    // Checked before the loop, which reads two characters at a time and relies on the second being
    // there.
    if (text.size() % 2) throw std::invalid_argument("odd hexadecimal length");
    std::string bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) bytes += static_cast<char>(digit(text[i]) << 4 | digit(text[i + 1]));
    return bytes;
}

}  // namespace

std::string LaunchDocument::write() const
{
    json::Value handed = json::Value::object();
    // Only the values are encoded; keys go in as they are and must already be UTF-8.
    for (const auto& [key, bytes] : options) handed[key] = hex(bytes);
    json::Value document = {{"launch", launch}, {"identifier", identifier}, {"options", handed}};
    if (providerConfiguration) document["providerConfiguration"] = *providerConfiguration;
    return json::write(document);
}

LaunchDocument LaunchDocument::read(std::string_view bytes)
{
    json::Value document = json::read(bytes);
    LaunchDocument launch;
    launch.launch = document.at("launch").get<std::int64_t>();
    launch.identifier = document.at("identifier").get<std::string>();
    for (const auto& [key, value] : document.at("options").items())
        launch.options[key] = unhex(value.get<std::string>());
    // The one optional field: absent stays none, which is distinct from an empty object.
    if (auto configuration = document.find("providerConfiguration"); configuration != document.end())
        launch.providerConfiguration = configuration->get<json::Object>();
    return launch;
}

}  // namespace sim
