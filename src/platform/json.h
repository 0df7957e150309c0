#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/system_error.h"

namespace platform::json {

// Objects keep their members in byte order of their keys, which is also the order the writer uses.
using Value = nlohmann::json;
using Object = Value::object_t;

inline constexpr std::int64_t readErrorCode = 3840;
inline constexpr std::int64_t writeErrorCode = 3851;
inline constexpr const char* errorDomain = "NSCocoaErrorDomain";
inline constexpr int maximumDepth = 512;

// Reads JSON text whose top level is an object or an array. Throws SystemError
// (NSCocoaErrorDomain 3840) saying what is wrong and where, never quoting the input.
Value read(std::string_view bytes);

// Reads like read(), but refuses an object that holds a key twice, where read() keeps the last
// value: for input that is stored, and so must read back as it was given.
Value readRefusingDuplicateKeys(std::string_view bytes);

// Reads like read(), for a caller that wants an object: none for a top-level array, which is
// checked all the same but never built, so a huge one costs no memory. Nesting beyond `depthLimit`
// levels (at most maximumDepth) is a reading failure, for text that is passed on inside others.
std::optional<Object> readTopLevelObject(std::string_view bytes, int depthLimit = maximumDepth);

// Reads like read(), but keeps of a top-level object only the members with these keys, and of a
// top-level array no items: the rest is checked all the same, yet never built, so it costs no memory.
Value readKeeping(std::string_view bytes, const std::vector<std::string_view>& keys);

// Writes compact JSON: keys in byte order, "/" as "\/", control characters escaped, everything
// else as UTF-8, numbers in their shortest form. Throws SystemError (NSCocoaErrorDomain 3851) for
// a value it cannot write. Any depth is fine: the writer keeps its own stack instead of recursing.
std::string write(const Value& value);

// The same text followed by a line feed: an answer line, in the one buffer reserved for it.
std::string writeLine(const Value& value);

// Whether write() accepts the value: finite numbers and valid UTF-8 text throughout.
bool isWritable(const Value& value);

// A number whose value is a whole number within the signed 64-bit range, as that integer, however
// it was written (4, 4.0, 40e-1). None for anything else: a fraction, a number out of that range, a
// value that is not a number.
std::optional<std::int64_t> integralValue(const Value& value);

}  // namespace platform::json
