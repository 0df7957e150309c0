/*
 * Checks the JSON writer's exact output, its refusals and its choice of number forms. Two tables
 * pair named values with the expected text or error description, and the tests that walk them also
 * ask isWritable, which must agree with write. Doubles are compared with text that referenceText
 * builds from std::to_chars, over random values drawn from fixed seeds, so a mismatch comes back
 * on the next run. At the end, short byte sequences are moved through a longer string, as value
 * and as key, to meet the edges of the writer's steps.
 */
#include "platform/json.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "repeat.h"

namespace {

using namespace std::string_literals;
using platform::SystemError;
using platform::json::Value;
namespace json = platform::json;

struct WriteCase {
    const char* name;
    Value value;
    std::string text;
};

std::vector<WriteCase> writeCases()
{
    // Each round adds an object to the innermost array, gives it z and then an empty a, and steps
    // into a, which makes ten arrays with nine objects between them. Nothing is added to an outer
    // level once inner has moved on, so the pointer stays good. The z set first must come out
    // last, after the whole nested a.
    Value tenDeep = Value::array();
    Value* inner = &tenDeep;
    for (int i = 0; i < 9; ++i) {
        inner->push_back(Value::object());
        inner = &inner->back();
        (*inner)["z"] = 1;
        (*inner)["a"] = Value::array();
        inner = &(*inner)["a"];
    }

    // Keys are expected in the order of their unsigned bytes, so z (7A) comes before C3, E2 and
    // F0. For numbers the shorter form wins: 0.00015 takes seven characters and 1.5e-4 six, while
    // 0.0015 and 1.5e-3 both take six, so that one stays fixed. Integral doubles lose their point,
    // 1.0 giving 1, except -0.0, whose sign an integer could not hold.
    return {
        {"sorted at every depth",
         Value{{"b", 1}, {"a", {{"d", true}, {"c", nullptr}, {"B", Value::array({Value{{"y", 2}, {"x", 3}}})}}}},
         R"({"a":{"B":[{"x":3,"y":2}],"c":null,"d":true},"b":1})"},
        {"upper case before lower case", Value{{"a", 1}, {"B", 2}, {"_", 3}, {"", 4}}, R"({"":4,"B":2,"_":3,"a":1})"},
        {"keys differing in non-ASCII bytes",
         Value{{"\xE2\x82\xAC", 1}, {"\xC3\xA9", 2}, {"\xC3\xA0", 3}, {"z", 4}, {"\xF0\x9F\x98\x80", 5}},
         "{\"z\":4,\"\xC3\xA0\":3,\"\xC3\xA9\":2,\"\xE2\x82\xAC\":1,\"\xF0\x9F\x98\x80\":5}"},
        {"nested alternation", tenDeep,
         std::string("[").append(repeat(R"({"a":[)", 9)).append(repeat(R"(],"z":1})", 9)).append("]")},
        {"empty containers", Value{{"o", Value::object()}, {"a", Value::array({Value::array()})}},
         R"({"a":[[]],"o":{}})"},
        {"scalars", Value::array({true, false, nullptr, "", 0}), R"([true,false,null,"",0])"},
        {"short escapes", Value("\"\\/\b\f\n\r\t"), R"("\"\\\/\b\f\n\r\t")"},
        {"other control characters", Value("\x01\x0b\x1b\x1f"s + '\0'), R"("\u0001\u000b\u001b\u001f\u0000")"},
        {"DEL and non-ASCII raw", Value("\x7F caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80"),
         "\"\x7F caf\xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80\""},
        {"slash inside key", Value{{"a/b", "c/d"}}, R"({"a\/b":"c\/d"})"},
        {"int64 extremes",
         Value::array({std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), -1}),
         "[-9223372036854775808,9223372036854775807,-1]"},
        {"uint64 max", Value::array({std::numeric_limits<std::uint64_t>::max()}), "[18446744073709551615]"},
        {"fractions", Value::array({1.5, 0.1, -2.25, 123456.789, 5e-324, 1e-7}),
         "[1.5,0.1,-2.25,123456.789,5e-324,1e-7]"},
        {"exponents without a sign or leading zeros",
         Value::array({1.25e-7, 1e-300, -2.5e-10, 1.7976931348623157e308, 2.2250738585072014e-308, 1e22}),
         "[1.25e-7,1e-300,-2.5e-10,1.7976931348623157e308,2.2250738585072014e-308,1e22]"},
        {"fixed on a tie, scientific when shorter", Value::array({0.0015, 0.00015, 0.0001, 1.5e-5}),
         "[0.0015,1.5e-4,1e-4,1.5e-5]"},
        {"integral doubles", Value::array({1.0, -2.0, 0.0, -0.0, 9007199254740992.0, -9007199254740992.0}),
         "[1,-2,0,-0.0,9007199254740992,-9007199254740992]"},
        {"integral doubles beyond 2^53", Value::array({18014398509481984.0, 1e21, 1e300, -1e300}),
         "[18014398509481984,1e21,1e300,-1e300]"},
        // Exact digits only where an integer reader keeps them all.
        {"integral doubles at the 64-bit integer ranges",
         Value::array({9223372036854775808.0, 18446744073709549568.0, 18446744073709551616.0, -9223372036854775808.0,
                       -9223372036854777856.0, 1e19, 3e19}),
         "[9223372036854775808,18446744073709549568,1.8446744073709552e19,-9.223372036854776e18,"
         "-9.223372036854778e18,1e19,3e19]"},
        // -2^63 as an integer stays one; as a double it may stand for any integer just below it.
        {"the smallest integer and the double of the same value",
         Value::array({std::numeric_limits<std::int64_t>::min(), -9223372036854775808.0, -9223372036854774784.0}),
         "[-9223372036854775808,-9.223372036854776e18,-9223372036854774784]"},
    };
}

TEST(JsonWrite, ExactOutput)
{
    for (const auto& [name, value, text] : writeCases()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(json::write(value), text);
        EXPECT_TRUE(json::isWritable(value));
    }
}

TEST(JsonWrite, ShortestDoublesReadBack)
{
    for (const double number : {0.1, 1.0 / 3.0, 2.0 / 3.0, 1e-300, 1.7976931348623157e308, 4.9406564584124654e-324,
                                9007199254740993.0, 123456789.123456789}) {
        const std::string text = json::write(Value::array({number}));
        // Compared with exact equality: the short text must name the very same double, not one
        // close to it.
        EXPECT_EQ(json::read(text)[0].get<double>(), number) << text;
    }
}

// The standard library's shortest digits, in the shorter of its fixed and scientific forms (fixed on
// a tie), with the exponent written without a sign or leading zeros, and never as a long integer
// beyond the 64-bit integer ranges. Integers up to 2^53 are written as integers.
std::string referenceText(double number)
{
    // The smallest double, 5e-324, takes 326 characters in fixed form and the largest 309 digits,
    // so 400 leaves room for a sign.
    char fixed[400];
    const std::string_view fixedText(fixed,
                                     std::to_chars(fixed, fixed + sizeof fixed, number, std::chars_format::fixed).ptr -
                                         fixed);
    char scientific[64];
    std::string_view scientificText(scientific, std::to_chars(scientific, scientific + sizeof scientific, number,
                                                              std::chars_format::scientific)
                                                        .ptr -
                                                    scientific);
    // to_chars writes the exponent with a sign and at least two digits, so the digits start two
    // places after the e. 1.5e-05 splits into 1.5, a minus and 05, and becomes 1.5e-5; 1e+22
    // becomes 1e22. The loop below keeps the last digit, so 1e+00 becomes 1e0.
    const auto e = scientificText.find('e');
    std::string shortScientific(scientificText.substr(0, e));
    shortScientific += scientificText[e + 1] == '-' ? "e-" : "e";
    std::string_view exponent = scientificText.substr(e + 2);
    while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
    shortScientific.append(exponent);
    const bool integral = fixedText.find('.') == std::string_view::npos;
    // Tested before the lengths are compared: 1e15 is written with all its sixteen digits although
    // its scientific form is shorter.
    if (integral && number >= -9007199254740992.0 && number <= 9007199254740992.0)
        return "[" + std::string(fixedText) + "]";
    // Length alone would not decide these. 2^64 takes 20 characters in fixed form and 21 as
    // 1.8446744073709552e19, so without this test it would be written as an integer that 64 bits
    // cannot hold. The lower bound takes in -2^63 itself.
    const bool beyondIntegers = number <= -9223372036854775808.0 || number >= 18446744073709551616.0;
    if (beyondIntegers || fixedText.size() > shortScientific.size()) return "[" + shortScientific + "]";
    return "[" + std::string(fixedText) + "]";
}

// The writer's own shortest form against the standard library's, over doubles of every magnitude,
// subnormals included.
TEST(JsonWrite, ShortestDoublesAsTheStandardLibraryWritesThem)
{
    std::mt19937_64 random(20261218);
    int compared = 0;
    while (compared < 200000) {
        // Random bits spread the numbers evenly over the exponents, so very large and very small
        // ones come up as often as those near 1.
        const double number = std::bit_cast<double>(random());
        // NaN and the infinities cannot be written, and for minus zero referenceText would give -0
        // where the writer gives -0.0. Such draws are not counted, so the full number of
        // comparisons is still made.
        if (!std::isfinite(number) || number == 0.0) continue;
        ++compared;
        ASSERT_EQ(json::write(Value::array({number})), referenceText(number));
    }
}

// Numbers with few decimals, such as times to the microsecond, take a path of their own.
TEST(JsonWrite, FewDecimalsAsTheStandardLibraryWritesThem)
{
    std::mt19937_64 random(18122026);
    // Powers of ten up to 10^22 are exact in a double, so these products carry no rounding error.
    double powers[23] = {1.0};
    for (int i = 1; i < 23; ++i) powers[i] = powers[i - 1] * 10.0;
    for (int round = 0; round < 300000; ++round) {
        const int decimals = static_cast<int>(random() % 18);
        // The random shift varies the length of the integer from 64 bits down to one or none. With
        // 12345 left and three decimals, the number is 12.345.
        const std::uint64_t digits = random() >> (random() % 64);
        double number = static_cast<double>(digits) / powers[decimals];
        // Every third round takes a ten-digit whole part with up to six decimals instead.
        if (round % 3 == 0) number = 1797621141.0 + static_cast<double>(random() % 1000000) / 1e6;
        if (round % 5 == 0) number = -number;
        if (number == 0.0) continue;
        ASSERT_EQ(json::write(Value::array({number})), referenceText(number));
    }
}

TEST(JsonWrite, DeepValueBuiltInCode)
{
    constexpr std::size_t depth = 100000;
    Value root = Value::array();
    Value* inner = &root;
    // Starts at 1 because root is the first level. Code that called itself once per level could
    // run out of stack at this depth.
    for (std::size_t i = 1; i < depth; ++i) {
        inner->push_back(Value::array());
        inner = &inner->back();
    }
    EXPECT_EQ(json::write(root), repeat("[", depth) + repeat("]", depth));
    EXPECT_TRUE(json::isWritable(root));
}

struct WriteFailureCase {
    const char* name;
    Value value;
    std::string description;
};

std::vector<WriteFailureCase> writeFailureCases()
{
    // Fifty objects, each with a valid sibling next to the array that leads on, and at the bottom
    // a lead byte without its continuation. The check has to reach the innermost text to find it.
    Value deepBad = Value::array();
    Value* inner = &deepBad;
    for (int i = 0; i < 50; ++i) {
        (*inner).push_back(Value{{"ok", "fine"}, {"next", Value::array()}});
        inner = &inner->back()["next"];
    }
    inner->push_back("\xC3");

    const double infinity = std::numeric_limits<double>::infinity();
    return {
        {"invalid UTF-8 text", Value("ab\xFF"), "Invalid value in JSON write: text that is not valid UTF-8"},
        {"surrogate in text", Value::array({"\xED\xA0\x80"}),
         "Invalid value in JSON write: text that is not valid UTF-8"},
        {"invalid UTF-8 deep inside", deepBad, "Invalid value in JSON write: text that is not valid UTF-8"},
        {"invalid UTF-8 key", Value{{"ok", 1}, {"\xC0\x80", 2}},
         "Invalid value in JSON write: object key that is not valid UTF-8"},
        {"NaN", Value{{"n", std::nan("")}}, "Invalid value in JSON write: number that is not a number (NaN)"},
        {"infinity", Value::array({infinity}), "Invalid value in JSON write: number that is infinite"},
        {"negative infinity", Value::array({1, -infinity}), "Invalid value in JSON write: number that is infinite"},
        {"binary", Value::array({Value::binary({1, 2})}), "Invalid value in JSON write: binary data"},
    };
}

TEST(JsonWrite, Failures)
{
    for (const auto& [name, value, description] : writeFailureCases()) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(json::isWritable(value));
        try {
            json::write(value);
            // Reached only if write returns. It records a failure without throwing, and an
            // exception of another type is not caught here, so it fails the test as well.
            ADD_FAILURE() << "write succeeded";
        } catch (const SystemError& error) {
            EXPECT_EQ(error.domain, "NSCocoaErrorDomain");
            EXPECT_EQ(error.code, 3851);
            EXPECT_EQ(error.description, description);
        }
    }
}

}  // namespace

namespace {

struct PieceCase {
    std::string bytes;
    std::optional<std::string> escaped;  // none: not UTF-8, so nothing can be written
};

// Each piece at every offset around the writer's 16-byte steps, with plain text on both sides:
// a sequence across the edge of a step, an escape at either edge, an ill-formed byte in a step
// and in the bytes after the last whole step.
const PieceCase pieceCases[] = {
    {"\xC3\xA9", "\xC3\xA9"},
    {"\xE2\x82\xAC", "\xE2\x82\xAC"},
    {"\xF0\x9F\x99\x82", "\xF0\x9F\x99\x82"},
    {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"\x7F", "\x7F"},
    {"\n", "\\n"},
    {"\"", "\\\""},
    {"\\", "\\\\"},
    {"/", "\\/"},
    {"\x1F", "\\u001f"},
    {"\0"s, "\\u0000"},
    {"\t\xC3\xA9/", "\\t\xC3\xA9\\/"},
    {"\xC3", std::nullopt},
    {"\xE2\x82", std::nullopt},
    {"\x80", std::nullopt},
    {"\xC0\xAF", std::nullopt},
    {"\xED\xA0\x80", std::nullopt},
    {"\xF4\x90\x80\x80", std::nullopt},
    {"\xFF", std::nullopt},
};

}  // namespace

TEST(JsonWrite, StringsAtEveryEdgeOfAStep)
{
    for (const auto& [bytes, escaped] : pieceCases) {
        // Up to 34 bytes in front carry the piece over two whole steps and into a third. With 15
        // in front, the two bytes of C3 A9 fall at offsets 15 and 16, on both sides of an edge.
        // With nothing after it, a cut sequence meets the end of the text; otherwise it meets a
        // plain b.
        for (size_t before = 0; before <= 34; ++before) {
            for (size_t after : {0, 1, 14, 15, 16, 17}) {
                SCOPED_TRACE(::testing::PrintToString(bytes) + " after " + std::to_string(before) + " bytes, " +
                             std::to_string(after) + " after it");
                const std::string text = std::string(before, 'a') + bytes + std::string(after, 'b');
                const Value value = Value::array({text});
                // An ill-formed piece must be refused both as a value and as a key; there is no
                // output to compare, so the round ends here.
                if (!escaped) {
                    EXPECT_FALSE(json::isWritable(value));
                    EXPECT_THROW(json::write(value), SystemError);
                    EXPECT_THROW(json::write(Value{{text, 1}}), SystemError);
                    continue;
                }
                const std::string written = "\"" + std::string(before, 'a') + *escaped + std::string(after, 'b') + "\"";
                EXPECT_EQ(json::write(value), "[" + written + "]");
                EXPECT_EQ(json::write(Value{{text, 1}}), "{" + written + ":1}");
                EXPECT_EQ(json::writeLine(value), "[" + written + "]\n");
            }
        }
    }
}
