#pragma once

#include <cstdint>
#include <string>

// Numbers as the writer puts them: integers as integers, other doubles in the shortest form that
// reads back as the same double.
namespace platform::json::number_text {

void appendInteger(std::string& out, std::int64_t number);
void appendInteger(std::string& out, std::uint64_t number);
// For a finite number only.
void appendDouble(std::string& out, double number);

}  // namespace platform::json::number_text
