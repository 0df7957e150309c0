#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::utf8 {

// Strict validation: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValid(std::string_view bytes);

// The length of the well-formed sequence that begins at `at` (1 for ASCII), or 0 when an ill-formed
// one begins there.
std::size_t wellFormedLengthAt(std::string_view bytes, std::size_t at);

// The bytes as text when they are valid UTF-8, else none.
std::optional<std::string> decodeStrict(std::string_view bytes);

// Each maximal ill-formed subsequence becomes one U+FFFD.
std::string decodeLossy(std::string_view bytes);

}  // namespace platform::utf8
