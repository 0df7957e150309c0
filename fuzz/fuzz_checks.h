#pragma once

// Checks shared by the fuzz targets. A failed property aborts, so libFuzzer keeps the input as a
// crash artifact, and prints what was expected.

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/system_error.h"
#include "platform/utf8.h"

namespace fuzz {

namespace json = platform::json;

[[noreturn]] inline void fail(const char* property, std::string_view detail = {})
{
    std::fprintf(stderr, "\nPROPERTY FAILED: %s\n", property);
    if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
    std::abort();
}

inline void require(bool holds, const char* property, std::string_view detail = {})
{
    if (!holds) fail(property, detail);
}

// The keys of the outermost object in the order the text holds them, as written (escapes kept).
// Only called on text that already read as JSON, so every string is terminated.
inline std::vector<std::string> topLevelKeys(std::string_view text)
{
    std::vector<std::string> keys;
    int depth = 0;
    bool keyNext = false;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (c == '"') {
            const std::size_t start = at + 1;
            for (++at; at < text.size() && text[at] != '"'; ++at)
                if (text[at] == '\\') ++at;
            if (depth == 1 && keyNext) keys.emplace_back(text.substr(start, at - start));
            keyNext = false;
        } else if (c == '{' || c == '[') {
            ++depth;
            keyNext = depth == 1 && c == '{';
        } else if (c == '}' || c == ']') {
            --depth;
        } else if (c == ',' && depth == 1) {
            keyNext = true;
        }
    }
    return keys;
}

// Writing the value, reading that back and writing again: the same value, then the same bytes.
inline void checkRewrite(const json::Value& value)
{
    std::string text;
    try {
        text = json::write(value);
    } catch (const platform::SystemError& error) {
        fail("every document that reads can be written", error.description);
    }
    json::Value back;
    try {
        back = json::read(text);
    } catch (const platform::SystemError& error) {
        fail("what the writer wrote reads back", error.description + "\n  text: " + text);
    }
    require(back == value, "what the writer wrote reads back as the same value", text);
    const std::string again = json::write(back);
    if (again != text)
        require(again == text, "writing what was read back gives the same bytes",
                "text:  " + text + "\n  again: " + again);
}

// One output line: no raw line feed, valid UTF-8, reads back as an object whose top-level keys come
// in exactly the given order, and writing what was read gives the same bytes again.
inline json::Value checkLine(const std::string& line, const std::vector<std::string>& keys)
{
    require(line.find('\n') == std::string::npos, "output line holds no raw line feed", line);
    require(platform::utf8::isValid(line), "output line is valid UTF-8", line);
    json::Value back;
    try {
        back = json::read(line);
    } catch (const platform::SystemError& error) {
        fail("output line reads back as JSON", error.description + "\n  line: " + line);
    }
    require(back.is_object(), "output line is a JSON object", line);
    require(topLevelKeys(line) == keys, "output line has exactly the expected members in key order", line);
    std::string again;
    try {
        again = json::write(back);
    } catch (const platform::SystemError& error) {
        fail("what the output line reads as can be written again", error.description + "\n  line: " + line);
    }
    if (again != line)
        require(again == line, "writing the line read back gives the same bytes",
                "line:  " + line + "\n  again: " + again);
    return back;
}

}  // namespace fuzz
