#include <cstdint>
#include <optional>

#include "platform/json.h"

namespace platform::json {

std::optional<std::int64_t> integralValue(const Value& value)
{
    constexpr double twoToThe63 = 9223372036854775808.0;
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (!value.is_number_float()) return std::nullopt;
    // 2^63 itself is a double, yet no int64; -2^63 is both. The range test also keeps out NaN and
    // the infinities, whose conversion would be undefined. -0.0 is 0.
    const double number = value.get<double>();
    if (!(number >= -twoToThe63 && number < twoToThe63)) return std::nullopt;
    const auto whole = static_cast<std::int64_t>(number);
    if (static_cast<double>(whole) != number) return std::nullopt;
    return whole;
}

}  // namespace platform::json
