#include "platform/json_number_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <string_view>

namespace platform::json::number_text {

namespace {

constexpr double exactIntegers = 9007199254740992.0;  // 2^53
constexpr double twoToThe63 = 9223372036854775808.0;
constexpr double twoToThe64 = 18446744073709551616.0;

// The shortest decimal digits that read back as a positive double, and the power of ten of the first.
struct Decimal {
    std::string digits;
    int exponent;
};

// The C++ library's shortest conversion, which the tests take for the reference. It costs some
// 200 KiB of tables in the program, read only where a number needs them, against the C library's
// formatting and reading it back at each precision in turn: 35,000 instructions for a time to the
// microsecond, a sixth of a whole status.
Decimal shortestDecimal(double number)
{
    char text[32];
    const char* end = std::to_chars(text, text + sizeof text, number, std::chars_format::scientific).ptr;
    // text is D[.DDD]e(+|-)XX
    const std::string_view view(text, static_cast<std::size_t>(end - text));
    const std::size_t e = view.find('e');
    Decimal decimal;
    decimal.digits.reserve(e);
    for (char c : view.substr(0, e))
        if (c != '.') decimal.digits.push_back(c);
    const char* exponent = text + e + 1;
    if (*exponent == '+') ++exponent;
    decimal.exponent = 0;
    std::from_chars(exponent, end, decimal.exponent);
    return decimal;
}

// The shortest text that reads back as the same double, fixed or scientific, whichever is shorter
// (fixed on a tie). An integral value is written in fixed form with its exact digits only within
// the 64-bit integer ranges: beyond them, digits would be claimed that no reader could keep. -2^63
// counts as beyond: every integer just below the minimum reads as that double, and written as the
// minimum it would come out as a different integer.
void appendShortestDouble(std::string& out, double number)
{
    const bool negative = number < 0;
    const double magnitude = negative ? -number : number;
    const auto [digits, exponent] = shortestDecimal(magnitude);

    std::string scientific(1, digits[0]);
    if (digits.size() > 1) scientific.append(".").append(digits, 1);
    scientific.append(exponent < 0 ? "e-" : "e");
    scientific.append(std::to_string(exponent < 0 ? -exponent : exponent));

    std::string fixed;
    const int digitCount = static_cast<int>(digits.size());
    if (exponent < 0) {
        fixed = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    } else if (digitCount - 1 <= exponent) {
        // An integral value: its exact digits are as short as the rounded ones.
        if (negative ? magnitude < twoToThe63 : magnitude < twoToThe64) {
            appendInteger(fixed, static_cast<std::uint64_t>(magnitude));
        }
    } else {
        fixed = digits.substr(0, static_cast<size_t>(exponent) + 1) + "." +
                digits.substr(static_cast<size_t>(exponent) + 1);
    }
    if (negative) out.push_back('-');
    out.append(!fixed.empty() && fixed.size() <= scientific.size() ? fixed : scientific);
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
