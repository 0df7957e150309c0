#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// How the reader words its failures. A failure names what is wrong and where, and never quotes
// the input: a request carries secrets, and callers log errors.
namespace platform::json::read_failure {

[[noreturn]] void fail(std::string description);

// "line L, column C" of the byte before `offset`, counted as the parser counts them.
std::string position(std::string_view bytes, std::size_t offset);

// The failure that the parser reported at byte `offset` of `bytes`, in the reader's own words;
// `atTopLevel` when no container was open, where only one can begin.
std::string describe(std::string_view bytes, std::size_t offset, const nlohmann::json::exception& error,
                     bool atTopLevel);

// The position of the first value, after a byte order mark and whitespace.
std::string firstValue(std::string_view bytes);

// Where the container that opens nesting level depthLimit + 1 begins, once the parser has
// accepted every token before it.
std::string tooDeep(std::string_view bytes, int depthLimit);

}  // namespace platform::json::read_failure
