#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Strings as the writer puts them, between their quotes: "/" as "\/", '"' and '\' escaped, the
// control characters below U+0020 as \b \f \n \r \t or \u00xx, everything else as it is.
namespace platform::json::string_text {

// The length of the escaped text, or none when the text is not valid UTF-8.
std::optional<std::size_t> escapedLength(std::string_view text);

// Appends the escaped text; the text must be valid UTF-8.
void appendEscaped(std::string& out, std::string_view text);

}  // namespace platform::json::string_text
