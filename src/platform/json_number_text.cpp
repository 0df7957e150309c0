#include "platform/json_number_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>

namespace platform::json::number_text {

namespace {

constexpr double exactIntegers = 9007199254740992.0;  // 2^53
constexpr double twoToThe63 = 9223372036854775808.0;
constexpr double twoToThe64 = 18446744073709551616.0;

// The shortest text that reads back as the same double, fixed or scientific, whichever is shorter
// (fixed on a tie). An integral value is written in fixed form with its exact digits only within
// the 64-bit integer ranges: beyond them, digits would be claimed that no reader could keep. -2^63
// counts as beyond: every integer just below the minimum reads as that double, and written as the
// minimum it would come out as a different integer.
//
// The digits are the C++ library's shortest conversion, which the tests take for the reference. It
// costs some 200 KiB of tables in the program, read only where a number needs them, against the C
// library's formatting and reading it back at each precision in turn: 35,000 instructions for a
// time to the microsecond, a sixth of a whole status. Both forms are measured before either is
// written, in place: a status writes a time, and text built and thrown away costs it more code than
// the conversion itself.
void appendShortestDouble(std::string& out, double number)
{
    const bool negative = number < 0;
    const double magnitude = negative ? -number : number;
    char text[32];
    const char* end = std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific).ptr;
    // text is D[.DDD]e(+|-)XX: at most 17 digits and a power of three.
    char digits[20];
    int digitCount = 0;
    const char* at = text;
    for (; *at != 'e'; ++at)
        if (*at != '.') digits[digitCount++] = *at;
    const bool negativeExponent = at[1] == '-';
    const char* power = at + 2;
    while (power + 1 < end && *power == '0') ++power;
    const int powerLength = static_cast<int>(end - power);
    int exponent = 0;
    for (const char* digit = power; digit < end; ++digit) exponent = exponent * 10 + (*digit - '0');
    if (negativeExponent) exponent = -exponent;

    const int scientificLength = digitCount + (digitCount > 1 ? 1 : 0) + (negativeExponent ? 2 : 1) + powerLength;
    char integral[24];
    int fixedLength = -1;
    if (exponent < 0) {
        fixedLength = 2 + (-exponent - 1) + digitCount;
    } else if (digitCount - 1 <= exponent) {
        // An integral value: its exact digits are as short as the rounded ones.
        if (negative ? magnitude < twoToThe63 : magnitude < twoToThe64)
            fixedLength = static_cast<int>(
                std::to_chars(integral, integral + sizeof integral, static_cast<std::uint64_t>(magnitude)).ptr -
                integral);
    } else {
        fixedLength = digitCount + 1;
    }

    if (negative) out.push_back('-');
    if (fixedLength >= 0 && fixedLength <= scientificLength) {
        if (exponent < 0) {
            out.append("0.")
                .append(static_cast<std::size_t>(-exponent - 1), '0')
                .append(digits, static_cast<std::size_t>(digitCount));
        } else if (digitCount - 1 <= exponent) {
            out.append(integral, static_cast<std::size_t>(fixedLength));
        } else {
            out.append(digits, static_cast<std::size_t>(exponent) + 1)
                .append(1, '.')
                .append(digits + exponent + 1, static_cast<std::size_t>(digitCount - exponent - 1));
        }
    } else {
        out.push_back(digits[0]);
        if (digitCount > 1) out.append(1, '.').append(digits + 1, static_cast<std::size_t>(digitCount - 1));
        out.append(negativeExponent ? "e-" : "e").append(power, static_cast<std::size_t>(powerLength));
    }
}

}  // namespace

void appendInteger(std::string& out, std::int64_t number)
{
    std::array<char, 24> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
    out.append(buffer.data(), result.ptr);
}

void appendInteger(std::string& out, std::uint64_t number)
{
    std::array<char, 24> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), number);
    out.append(buffer.data(), result.ptr);
}

void appendDouble(std::string& out, double number)
{
    if (number == 0.0 && std::signbit(number)) {
        // "-0" would read back as the integer 0; the fraction keeps the sign through a round trip.
        out.append("-0.0");
    } else if (number >= -exactIntegers && number <= exactIntegers &&
               static_cast<double>(static_cast<std::int64_t>(number)) == number) {
        appendInteger(out, static_cast<std::int64_t>(number));
    } else {
        appendShortestDouble(out, number);
    }
}

}  // namespace platform::json::number_text
