/*
 * Pins down which texts the JSON reader accepts, what its errors say and how values come back out
 * through the writer. Failing inputs largely go through one helper, which checks the parts of the
 * error that stay the same and returns it, so a test adds just its own expectation about the
 * description. Tables pair an input with its outcome, and a scoped trace names the row when a
 * check fails. Later tests cover the variants that drop members or refuse repeated keys, partly by
 * comparing them with the plain reader. The last one runs over a directory of files whose names
 * carry the verdict.
 */
#include "platform/json.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "repeat.h"

#include "platform/utf8.h"

namespace {

using namespace std::string_literals;
using platform::SystemError;
using platform::json::Value;
namespace json = platform::json;

// The reader's error for `text`, failing the test when it reads or throws something else.
SystemError readFailure(const std::string& text)
{
    // A SystemError is checked and returned from the handler; any other exception passes through
    // and fails the calling test. The UTF-8 check matters because some inputs hold broken bytes,
    // which must not reach the description.
    try {
        json::read(text);
    } catch (const SystemError& error) {
        EXPECT_EQ(error.domain, "NSCocoaErrorDomain");
        EXPECT_EQ(error.code, 3840);
        EXPECT_TRUE(platform::utf8::isValid(error.description));
        return error;
    }
    // Reached only when the read succeeded. The text is cut to 80 bytes because some callers pass
    // a million brackets, and the empty error lets the caller go on to its own comparisons.
    ADD_FAILURE() << "read accepted " << ::testing::PrintToString(text.substr(0, 80));
    return {};
}

TEST(JsonRead, RoundTripKeepsStringsAndNumbers)
{
    // Mixes escaped and raw spellings of the same characters, numbers at the edges of the integer
    // types, and keys out of order, so that one document exercises both the decoding and the
    // writer's normal form.
    const std::string file =
        "\xEF\xBB\xBF{\n"
        "  \"text\": \"plain \\\" \\\\ \\/ \\b\\f\\n\\r\\t \\u0001 \\u0000 \x7F\",\n"
        "  \"unicode\": [\"caf\\u00e9\", \"caf\xC3\xA9\", \"\\ud83d\\ude00\", \"\xF0\x9F\x98\x80\", \"\\u2028\"],\n"
        "  \"path\": \"/etc/velmoray\",\n"
        "  \"numbers\": [1.50, -0.0, 1e2, 0.1, 1E-7, 12345678901234567890, -9223372036854775808, "
        "18446744073709551616, 3],\n"
        "  \"z\": {}, \"Z\": [], \"\xC3\xA9\": null, \"b\": false\n"
        "}\n";
    const Value value = json::read(file);

    // The NUL is appended as a char because a string built from a plain literal would end at it.
    // It must survive as a character inside the value.
    EXPECT_EQ(value["text"].get<std::string>(), "plain \" \\ / \b\f\n\r\t \x01 "s + '\0' + " \x7F");
    EXPECT_EQ(value["unicode"][0], value["unicode"][1]);
    EXPECT_EQ(value["unicode"][1].get<std::string>(), "caf\xC3\xA9");
    EXPECT_EQ(value["unicode"][2].get<std::string>(), "\xF0\x9F\x98\x80");
    EXPECT_EQ(value["unicode"][3].get<std::string>(), "\xF0\x9F\x98\x80");
    EXPECT_EQ(value["unicode"][4].get<std::string>(), "\xE2\x80\xA8");
    const Value& numbers = value["numbers"];
    EXPECT_EQ(numbers[0].get<double>(), 1.5);
    // The sign bit is tested because -0.0 == 0.0 is true, so a plain comparison would not notice a
    // lost sign.
    EXPECT_TRUE(std::signbit(numbers[1].get<double>()));
    EXPECT_EQ(numbers[2].get<double>(), 100.0);
    EXPECT_EQ(numbers[3].get<double>(), 0.1);
    EXPECT_EQ(numbers[4].get<double>(), 1e-7);
    // This number is above the int64 maximum of 9223372036854775807 but fits in uint64, so it must
    // come back exact. The 18446744073709551616 checked below is 2^64, one past the uint64
    // maximum, and is read as a double.
    EXPECT_EQ(numbers[5].get<std::uint64_t>(), 12345678901234567890u);
    EXPECT_EQ(numbers[6].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(numbers[7].get<double>(), 18446744073709551616.0);

    const std::string written = json::write(value);
    // Keys come out in byte order: "Z" (0x5A) precedes "b" (0x62), and the key starting with 0xC3
    // is last. Slashes and control characters are escaped, while 0x7F and non-ASCII characters
    // stay raw. Numbers take a short form, so 1.50 becomes 1.5 and 1e2 becomes 100.
    EXPECT_EQ(written,
              "{\"Z\":[],\"b\":false,\"numbers\":[1.5,-0.0,100,0.1,1e-7,12345678901234567890,-9223372036854775808,"
              "1.8446744073709552e19,3],\"path\":\"\\/etc\\/velmoray\","
              "\"text\":\"plain \\\" \\\\ \\/ \\b\\f\\n\\r\\t \\u0001 \\u0000 \x7F\","
              "\"unicode\":[\"caf\xC3\xA9\",\"caf\xC3\xA9\",\"\xF0\x9F\x98\x80\",\"\xF0\x9F\x98\x80\",\"\xE2\x80\xA8\"]"
              ","
              "\"z\":{},\"\xC3\xA9\":null}");
    EXPECT_EQ(json::read(written), value);
}

TEST(JsonRead, TopLevelMustBeArrayOrObject)
{
    EXPECT_TRUE(json::read("{}").is_object());
    EXPECT_TRUE(json::read(" [ ] \n").is_array());
    EXPECT_TRUE(json::read("\xEF\xBB\xBF{}").is_object());
    // Where the value begins, as every other reading failure says where.
    const std::pair<const char*, const char*> scalars[] = {
        {"5", "line 1, column 1"},
        {"true", "line 1, column 1"},
        {"\"x\"", "line 1, column 1"},
        {"null", "line 1, column 1"},
        {"-1.5", "line 1, column 1"},
        {" 5 ", "line 1, column 2"},
        {"false\n", "line 1, column 1"},
        {"\n\r\n \t\"a\" [", "line 3, column 3"},
        {"\xEF\xBB\xBF"
         "0",
         "line 1, column 4"},
    };
    for (const auto& [scalar, where] : scalars) {
        SCOPED_TRACE(scalar);
        EXPECT_EQ(readFailure(scalar).description,
                  std::string("JSON text does not start with an array or object at ") + where);
    }
}

// The text is a std::string, not a char pointer, so rows written with the s suffix keep their NUL
// bytes and whatever follows them.
struct ReadFailureCase {
    std::string text;
    std::string description;
};

// Positions count from 1, and the end of input is one past the last byte: "[1,2" fails at column
// 5. A bad literal is placed at the byte that breaks it, so "[tx" gives column 3. An overflowing
// number is placed at its last digit, column 6 in "[1e999]". A high surrogate without its partner
// is noticed at the byte after the escape, column 9, but a lone low one at the escape's last
// digit, column 8.
const ReadFailureCase readFailureCases[] = {
    // Only an array or an object may begin the text; inside one a literal may come too.
    {"", "JSON text is not valid at line 1, column 1: unexpected end of input; expected '[' or '{'"},
    {" ", "JSON text is not valid at line 1, column 2: unexpected end of input; expected '[' or '{'"},
    {"\n\t\r \n", "JSON text is not valid at line 3, column 1: unexpected end of input; expected '[' or '{'"},
    {"]", "JSON text is not valid at line 1, column 1: unexpected ']'; expected '[' or '{'"},
    {" :", "JSON text is not valid at line 1, column 2: unexpected ':'; expected '[' or '{'"},
    {"[1,", "JSON text is not valid at line 1, column 4: unexpected end of input; expected '[', '{', or a literal"},
    {"{\"a\":", "JSON text is not valid at line 1, column 6: unexpected end of input; expected '[', '{', or a literal"},
    {"[tx", "JSON text is not valid at line 1, column 3: invalid literal"},
    {"[1,\n  tx]", "JSON text is not valid at line 2, column 4: invalid literal"},
    {"{'a':1}", "JSON text is not valid at line 1, column 2: invalid literal"},
    {R"({"a":1,})", "JSON text is not valid at line 1, column 8: unexpected '}'; expected string literal"},
    {R"({"a" 1})", "JSON text is not valid at line 1, column 6: unexpected number literal; expected ':'"},
    {"[1,2", "JSON text is not valid at line 1, column 5: unexpected end of input; expected ']'"},
    {"[1] x", "JSON text is not valid at line 1, column 5: invalid literal"},
    {R"(["abc)", "JSON text is not valid at line 1, column 6: unterminated string"},
    {R"(["a\x"])", "JSON text is not valid at line 1, column 5: invalid escape in a string"},
    {R"(["\u12"])", "JSON text is not valid at line 1, column 7: invalid \\u escape in a string"},
    {R"(["\ud800"])", "JSON text is not valid at line 1, column 9: unpaired surrogate escape in a string"},
    {R"(["\udc00"])", "JSON text is not valid at line 1, column 8: unpaired surrogate escape in a string"},
    {"[-]", "JSON text is not valid at line 1, column 3: invalid number"},
    {"[1.e5]", "JSON text is not valid at line 1, column 4: invalid number"},
    {"[1e999]", "JSON text is not valid at line 1, column 6: number too large"},
    {"{\"n\":\n-1e400}", "JSON text is not valid at line 2, column 6: number too large"},
    {"\xEF\xBB{}", "JSON text is not valid at line 1, column 3: invalid byte order mark"},
    {"[1] /* note */", "JSON text is not valid at line 1, column 5: invalid literal"},
    // The lexer ends its input at a NUL byte; nothing after one may be dropped silently.
    {"[1]\0[2]"s, "JSON text is not valid at line 1, column 4: unexpected NUL byte after the top-level value"},
    {"{}\n \0"s, "JSON text is not valid at line 2, column 2: unexpected NUL byte after the top-level value"},
    {"[1\0]"s, "JSON text is not valid at line 1, column 3: unexpected NUL byte; expected ']'"},
    {"[\"a\0\"]"s, "JSON text is not valid at line 1, column 4: unescaped control character in a string"},
    {"[\"\xFF\"]", "JSON text is not valid at line 1, column 3: invalid UTF-8 in a string"},
    {"\xC3", "JSON text is not valid at line 1, column 1: invalid literal"},
};

TEST(JsonRead, FailureDescriptions)
{
    for (const auto& [text, description] : readFailureCases) {
        SCOPED_TRACE(::testing::PrintToString(text));
        const SystemError error = readFailure(text);
        EXPECT_EQ(error.description, description);
        // The description must itself fit into a JSON document as a string, whatever bytes the
        // failing input held.
        EXPECT_TRUE(json::isWritable(Value{{"error", error.description}}));
    }
}

// A start request carries secrets, and callers log errors: a failure says what and where, and
// quotes nothing of the input, however the input fails.
TEST(JsonRead, FailuresNeverQuoteTheInput)
{
    const std::string secret = "hunter2-SECRET-Qx#K";
    // This prefix is 30 bytes and the secret 19, so the secret ends at column 49. A fault right
    // after it is reported at column 50, or at 51 where the second byte is the one that shows it,
    // as with the q of a bad escape.
    const std::string request = R"({"runtimeConfig":{"password":")";
    const struct {
        const char* name;
        std::string text;
        std::string description;  // empty where only the absence of the input is checked
    } cases[] = {
        {"truncated string", request + secret, "JSON text is not valid at line 1, column 50: unterminated string"},
        {"unescaped control character", request + secret + "\x01\"}}",
         "JSON text is not valid at line 1, column 50: unescaped control character in a string"},
        {"unescaped line feed", request + secret + "\n\"}}", ""},
        {"bad escape", request + secret + "\\q\"}}",
         "JSON text is not valid at line 1, column 51: invalid escape in a string"},
        {"bad unicode escape", request + secret + "\\u12g4\"}}", ""},
        {"unpaired surrogate", request + secret + "\\ud800x\"}}", ""},
        {"invalid UTF-8", request + secret + "\xC3\x28\"}}",
         "JSON text is not valid at line 1, column 51: invalid UTF-8 in a string"},
        {"overlong UTF-8", request + secret + "\xC0\xAF\"}}", ""},
        {"long secret", request + repeat(secret, 10000) + "\x02", ""},
        {"secret as a bare word", R"({"runtimeConfig":)" + secret + "}", ""},
        {"secret as a key", R"({"runtimeConfig":{")" + secret, ""},
        {"secret after the value", R"({"a":1} )" + secret, ""},
        {"number overflow", R"({"pin":1)" + std::string(400, '7') + "}", ""},
        {"too deep", request + secret + R"(","x":)" + repeat("[", 600), ""},
        {"secret missing its colon", R"({")" + secret + R"(" 1})", ""},
    };
    for (const auto& [name, text, description] : cases) {
        SCOPED_TRACE(name);
        const std::string found = readFailure(text).description;
        if (!description.empty()) {
            EXPECT_EQ(found, description);
        }
        // Fragments are searched for, not the whole secret, so a partial quotation is caught too.
        // "777" belongs to the overflowing number, "password" and "pin" are keys of the input, and
        // the quotation mark rules out any quoted token.
        for (const std::string_view piece : {"hunter", "SECRET", "Qx", "#", "777", "\"", "password", "pin"}) {
            EXPECT_EQ(found.find(piece), std::string::npos) << found;
        }
        EXPECT_TRUE(json::isWritable(Value{{"error", found}}));
    }
}

TEST(JsonRead, InvalidUtf8InsideStringsIsRejected)
{
    // In order: an overlong NUL, an encoded surrogate, a code point above U+10FFFF, a four-byte
    // sequence missing its last byte, a lone continuation byte, a byte that UTF-8 never uses, and
    // an overlong three-byte form.
    for (const char* bad :
         {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF0\x9F\x98", "\x80", "\xFF", "\xE0\x9F\xBF"}) {
        SCOPED_TRACE(::testing::PrintToString(std::string(bad)));
        // Each sequence is tried as a value and as a key. The returned error is ignored because
        // the helper has already failed the test if the text was accepted.
        readFailure("[\"" + std::string(bad) + "\"]");
        readFailure("{\"" + std::string(bad) + "\":1}");
    }
}

TEST(JsonRead, NestingUpToTheLimit)
{
    const std::string arrays = repeat("[", 512) + repeat("]", 512);
    EXPECT_EQ(json::write(json::read(arrays)), arrays);

    // The innermost {} is a level as well, so 511 wrappers around it make exactly 512.
    const std::string objects = repeat(R"({"a":)", 511) + "{}" + repeat("}", 511);
    EXPECT_EQ(json::write(json::read(objects)), objects);

    // Brackets inside strings are text, not nesting.
    const std::string quoted = "[\"" + repeat("[{", 1000) + "\"]";
    EXPECT_TRUE(json::read(quoted).is_array());
}

struct DepthCase {
    const char* name;
    std::string text;
    std::string where;
};

// The position expected is that of the first bracket past level 512. Each {"a": takes 5 bytes, so
// the 513th brace stands at 512 * 5 + 1 = 2561; [{"k": takes 6 bytes for two levels, giving 256 *
// 6 + 1 = 1537. In the row with brackets in a string, 9 bytes hold one real level, so the 512th
// bracket after them is the one too many, at column 521. Texts far beyond the limit fail at that
// same first bracket, closed or not.
std::vector<DepthCase> depthCases()
{
    return {
        {"513 arrays", repeat("[", 513) + repeat("]", 513), "line 1, column 513"},
        {"513 objects", repeat(R"({"a":)", 512) + "{}" + repeat("}", 512), "line 1, column 2561"},
        {"mixed", repeat(R"([{"k":)", 256) + "[1]" + repeat("}]", 256), "line 1, column 1537"},
        {"one per line", repeat("[\n", 513), "line 513, column 1"},
        {"after strings holding brackets", R"(["[\"[", )" + repeat("[", 512), "line 1, column 521"},
        {"10,000 open", repeat("[", 10000), "line 1, column 513"},
        {"1,000,000 open", repeat("[", 1000000), "line 1, column 513"},
        {"1,000,000 balanced", repeat("[", 1000000) + repeat("]", 1000000), "line 1, column 513"},
        {"500,000 open objects", repeat(R"({"":)", 500000), "line 1, column 2049"},
    };
}

TEST(JsonRead, NestingBeyondTheLimitFails)
{
    for (const auto& [name, text, where] : depthCases()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(readFailure(text).description, "JSON text is nested more than 512 levels deep at " + where);
    }
}

// Text passed on two levels down in another document may nest two levels less.
TEST(JsonRead, TopLevelObjectWithinALowerLimit)
{
    // The innermost {} counts as one level, hence levels - 1 wrappers. With 511 levels there are
    // 510 wrappers of 5 bytes, so the brace that exceeds a limit of 510 is at column 2551, as
    // expected below.
    const auto nested = [](int levels) { return repeat(R"({"a":)", levels - 1) + "{}" + repeat("}", levels - 1); };
    EXPECT_TRUE(json::readTopLevelObject(nested(510), 510));
    // Without a second argument the limit is at least 512 levels here.
    EXPECT_TRUE(json::readTopLevelObject(nested(512)));
    try {
        json::readTopLevelObject(nested(511), 510);
        ADD_FAILURE() << "511 levels read within a limit of 510";
    } catch (const SystemError& error) {
        EXPECT_EQ(error.description, "JSON text is nested more than 510 levels deep at line 1, column 2551");
    }
    // A top-level array, checked but never built, has the same limit.
    EXPECT_EQ(json::readTopLevelObject(repeat("[", 510) + repeat("]", 510), 510), std::nullopt);
    EXPECT_THROW(json::readTopLevelObject(repeat("[", 511) + repeat("]", 511), 510), SystemError);
}

TEST(JsonRead, EveryTruncationFailsCleanly)
{
    const std::string document =
        "\xEF\xBB\xBF{\"name\": \"Velmoray \\\"edge\\\" \\u00e9\\ud83d\\ude00 \xE2\x82\xAC\",\n"
        " \"list\": [1, -2.5e-3, 1E+2, true, false, null, [], {}, [[\"x\"]]],\n"
        " \"nested\": {\"a\": {\"b\": [0.0, -0, 12345678901234567890]}, \"c\": \"\\/\"}\n"
        "}\n";
    const Value whole = json::read(document);
    // Cuts after every byte, including inside the byte order mark, escapes, numbers and multi-byte
    // characters. Only the longest prefix, which lacks just the final line feed, is still a
    // complete document; a prefix that reads must therefore equal the whole, and a shorter one has
    // to fail with the usual error.
    for (std::size_t length = 0; length < document.size(); ++length) {
        const std::string prefix = document.substr(0, length);
        try {
            EXPECT_EQ(json::read(prefix), whole) << length;
        } catch (const SystemError& error) {
            EXPECT_EQ(error.code, 3840) << length;
            EXPECT_TRUE(platform::utf8::isValid(error.description)) << length;
        }
    }
}

// ---- Integral numbers ----

TEST(JsonIntegralValue, ByValueWithinTheSigned64BitRange)
{
    // What counts is the value, not the spelling: 40e-1 and 0.4e1 both give 4. Text without
    // fraction or exponent stays exact while it fits an integer type, so 9007199254740993 (2^53 +
    // 1) is kept, but the same value with an exponent is rounded to a double first. An empty
    // optional stands for a fraction, a value out of range or something that is not a number.
    const struct {
        const char* text;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"4", 4},
        {"4.0", 4},
        {"4e0", 4},
        {"40e-1", 4},
        {"0.4e1", 4},
        {"-7.0", -7},
        {"0", 0},
        {"-0", 0},
        {"-0.0", 0},
        {"1e3", 1000},
        {"2.5", std::nullopt},
        {"-2.5", std::nullopt},
        {"1e-300", std::nullopt},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"-9.223372036854775808e18", INT64_MIN},
        // As a double this is 2^63, one past the largest int64.
        {"9.223372036854775807e18", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", INT64_MIN},  // the double nearest to it is -2^63
        {"-9.2233720368547778e18", std::nullopt},
        {"18446744073709551615", std::nullopt},
        {"18446744073709551999", std::nullopt},
        {"1e300", std::nullopt},
        {"9007199254740993", 9007199254740993},
        {"9.007199254740993e15", 9007199254740992},  // a double: the nearest one is 2^53
        {"true", std::nullopt},
        {"null", std::nullopt},
        {"\"4\"", std::nullopt},
        {"[4]", std::nullopt},
        {"{}", std::nullopt},
    };
    // The text is wrapped in an array and taken out again because the reader refuses a bare scalar
    // at the top level.
    for (const auto& [text, value] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(json::integralValue(json::read(std::string("[") + text + "]")[0]), value);
    }
}

// Numbers the integer types cannot hold come back as doubles and are written as such.
TEST(JsonRead, NumbersBeyondTheIntegerRangesAreDoubles)
{
    // The first two numbers lie just outside uint64 and int64 and become doubles; the last two are
    // the exact limits and must keep all their digits when written.
    const Value value = json::read("[18446744073709551999,-9223372036854775809,1E-7,100000000000000000000,"
                                   "-9223372036854775808,18446744073709551615]");
    EXPECT_TRUE(value[0].is_number_float());
    EXPECT_TRUE(value[1].is_number_float());
    EXPECT_EQ(json::write(value),
              "[1.8446744073709552e19,-9.223372036854776e18,1e-7,1e20,-9223372036854775808,18446744073709551615]");
}

// ---- Conformance suite ----

std::string fileBytes(const std::filesystem::path& path)
{
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

// Skips a byte order mark of three bytes and then JSON's four whitespace characters, and looks at
// the first byte left. Text that is empty or blank has no such byte and gives false, as does a
// scalar such as 5.
bool startsWithContainer(std::string_view text)
{
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    const auto first = text.find_first_not_of(" \t\r\n");
    return first != std::string_view::npos && (text[first] == '[' || text[first] == '{');
}

TEST(JsonReadKeeping, KeepsOnlyTheListedMembersAndChecksTheRest)
{
    const std::vector<std::string_view> keys = {"type", "runtimeConfig"};
    // The filter applies to the members of the top-level object. The writer sorts keys, which is
    // why runtimeConfig precedes type although it came later in the input.
    EXPECT_EQ(json::write(
                  json::readKeeping(R"({"a":[1,{"b":2}],"type":"tun","runtimeConfig":{"x":[true]},"z":"q"})", keys)),
              R"({"runtimeConfig":{"x":[true]},"type":"tun"})");
    // A top-level array comes back empty: its items are dropped, even an object that holds a
    // listed key.
    EXPECT_EQ(json::write(json::readKeeping("[1,[2,[3]],{\"type\":1}]", keys)), "[]");
    // A kept member is kept whole, so the unlisted key deep inside it stays.
    EXPECT_EQ(json::write(json::readKeeping(R"({"type":{"type":{"dropped":1}}})", keys)),
              R"({"type":{"type":{"dropped":1}}})");
    // What is dropped is still read: its faults are the document's faults.
    const char* broken[] = {R"({"a":[1,],"type":"tun"})", R"({"a":"\x","type":"tun"})", "[1,2", "{\"a\":\"\xff\"}",
                            "5"};
    for (const char* text : broken) {
        SCOPED_TRACE(text);
        EXPECT_THROW(json::readKeeping(text, keys), SystemError);
    }
    EXPECT_EQ(json::write(*json::readTopLevelObject(R"({"a":[1,{"b":2}]})")), R"({"a":[1,{"b":2}]})");
    // An array is valid JSON but not an object, so it gives an empty optional; a broken array and
    // a bare scalar throw instead. Callers have to handle both outcomes.
    EXPECT_EQ(json::readTopLevelObject("[1,[2],{}]"), std::nullopt);
    EXPECT_THROW(json::readTopLevelObject("[1,[2],{]"), SystemError);
    EXPECT_THROW(json::readTopLevelObject("5"), SystemError);
    // Nesting counts inside dropped members too. The outer object plus 600 arrays make 601 levels
    // and fail, while the object plus 511 arrays below make exactly 512 and pass, leaving an empty
    // object.
    std::string deep = "{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}";
    EXPECT_THROW(json::readKeeping(deep, keys), SystemError);
    std::string limit = "{\"a\":" + std::string(511, '[') + std::string(511, ']') + "}";
    EXPECT_EQ(json::write(json::readKeeping(limit, keys)), "{}");
}

TEST(JsonReadRefusingDuplicateKeys, RefusesAKeyTwiceAndSaysWhereWithoutQuotingIt)
{
    // A key may recur in a nested object or in a sibling, but not within one object. The message
    // names the item of the top-level array, counted from 1, that contains the fault at whatever
    // depth; under a top-level object it names no place. The key itself is not quoted.
    const struct {
        const char* text;
        const char* description;  // empty: accepted
    } cases[] = {
        {R"({"a":1,"b":{"a":2},"c":[{"a":3}]})", ""},
        {R"([{"secret":1},{"secret":2}])", ""},
        {R"({"secret":1,"secret":1})", "JSON text has an object with the same key twice"},
        {R"([{},{"x":{"secret":1,"secret":2}}])",
         "JSON text has an object with the same key twice, in item 2 of the top-level array"},
        {R"([[1,{"secret":[],"secret":[]}]])",
         "JSON text has an object with the same key twice, in item 1 of the top-level array"},
        // Escapes are decoded before keys are compared.
        {R"([{"secret":1,"secret":2}])",
         "JSON text has an object with the same key twice, in item 1 of the top-level array"},
    };
    for (const auto& [text, description] : cases) {
        SCOPED_TRACE(text);
        if (*description == '\0') {
            // Accepted text must give the same value as the plain reader, so the stricter check
            // changes nothing else.
            EXPECT_EQ(json::readRefusingDuplicateKeys(text), json::read(text));
            continue;
        }
        try {
            json::readRefusingDuplicateKeys(text);
            ADD_FAILURE() << "accepted";
        } catch (const SystemError& error) {
            EXPECT_EQ(error.domain, "NSCocoaErrorDomain");
            EXPECT_EQ(error.code, 3840);
            EXPECT_EQ(error.description, description);
        }
    }
    // The plain reader keeps the last value, as before.
    EXPECT_EQ(json::write(json::read(R"({"a":1,"a":2})")), R"({"a":2})");
    EXPECT_THROW(json::readRefusingDuplicateKeys("[1,"), SystemError);
}

TEST(JsonConformance, EveryFileGetsItsVerdict)
{
    const std::filesystem::path directory = CONFORMANCE_DIR;
    if (!std::filesystem::is_directory(directory)) {
        GTEST_SKIP() << "no JSON conformance files at " << directory
                     << " (configure with -DVELMORAY_CONFORMANCE_DIR=...)";
    }
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        // Only names with an underscore as second character carry a verdict in their first, such
        // as y_ or n_; other entries are passed over and not counted.
        if (!entry.is_regular_file() || name.size() < 2 || name[1] != '_') {
            continue;
        }
        ++files;
        SCOPED_TRACE(name);
        const std::string text = fileBytes(entry.path());
        bool accepted = false;
        try {
            json::read(text);
            accepted = true;
        } catch (const SystemError& error) {
            EXPECT_EQ(error.domain, "NSCocoaErrorDomain");
            EXPECT_EQ(error.code, 3840);
            EXPECT_FALSE(error.description.empty());
            EXPECT_TRUE(platform::utf8::isValid(error.description));
        } catch (...) {
            // Catching everything records the wrong exception type as a failure and lets the loop
            // go on to the remaining files.
            ADD_FAILURE() << "an exception other than SystemError";
        }
        // A y file is valid JSON, but it may hold a bare scalar, which this reader refuses, so
        // acceptance is expected only for an array or object. An n file must fail. For any other
        // letter both outcomes pass, though an error still had to have the usual form.
        switch (name[0]) {
        case 'y':
            EXPECT_EQ(accepted, startsWithContainer(text));
            break;
        case 'n':
            EXPECT_FALSE(accepted);
            break;
        default:
            break;
        }
    }
    // A directory that exists but holds no matching file would otherwise pass without checking
    // anything.
    EXPECT_GT(files, 0u);
}

}  // namespace
