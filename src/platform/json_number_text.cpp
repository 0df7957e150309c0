#include "platform/json_number_text.h"

#include <array>
#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <optional>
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

// A number with few decimals, as times and amounts have, without the C library's formatting, whose
// first use costs more than the rest of a line. The decimal m / 10^k reads back as the double
// nearest to it, which dividing the two exact doubles gives. Once 10^-k exceeds the spacing of
// doubles around the number, it is the only decimal of its length that reads back, so the first one
// found is the shortest.
std::optional<Decimal> fewDecimals(double magnitude)
{
    const double spacing = std::bit_cast<double>(std::bit_cast<std::uint64_t>(magnitude) + 1) - magnitude;
    double scale = 1.0;
    for (int fraction = 1; fraction <= 15; ++fraction) {
        scale *= 10.0;
        const double scaled = magnitude * scale;
        if (spacing * scale >= 1.0 || scaled >= exactIntegers) return std::nullopt;
        // The product is rounded, so the integer nearest to it may be one off.
        const auto nearest = static_cast<std::uint64_t>(scaled + 0.5);
        for (const std::uint64_t candidate : {nearest, nearest + 1, nearest - 1}) {
            if (candidate == 0 || static_cast<double>(candidate) / scale != magnitude) continue;
            Decimal decimal;
            decimal.digits = std::to_string(candidate);
            decimal.exponent = static_cast<int>(decimal.digits.size()) - 1 - fraction;
            return decimal;
        }
    }
    return std::nullopt;
}

// Other numbers take the C library's conversions: the C++ library's floating-point formatting
// would pull the whole maths library into every start of the bridge.
Decimal shortestDecimal(double number)
{
    if (number >= DBL_MIN) {
        if (auto decimal = fewDecimals(number)) return *decimal;
    }
    // Any decimal of at most 15 digits survives the trip through a normal double and back, so when
    // 15 digits read back as the number, they are the shortest digits with zeros appended, which are
    // trimmed below. Otherwise 16 digits may do, and 17 always do. Subnormals hold fewer digits: for
    // them the least precision that reads back is searched, reading back being monotonic in it.
    char text[40];
    auto readsBack = [&](int precision) {
        std::snprintf(text, sizeof text, "%.*e", precision, number);
        return std::strtod(text, nullptr) == number;
    };
    if (number < DBL_MIN) {
        int low = 0, high = 16;
        while (low < high) {
            int middle = (low + high) / 2;
            if (readsBack(middle))
                high = middle;
            else
                low = middle + 1;
        }
        readsBack(low);
    } else if (!readsBack(14) && !readsBack(15)) {
        readsBack(16);
    }
    // text is D[.DDD]e(+|-)XX
    std::string_view view(text);
    const size_t e = view.find('e');
    Decimal decimal;
    for (char c : view.substr(0, e))
        if (c != '.') decimal.digits.push_back(c);
    while (decimal.digits.size() > 1 && decimal.digits.back() == '0') decimal.digits.pop_back();
    decimal.exponent = std::atoi(std::string(view.substr(e + 1)).c_str());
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
