#include "platform/utf8.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;
namespace utf8 = platform::utf8;

const std::string fffd = "\xEF\xBF\xBD";

struct ValidityCase {
    std::string bytes;
    bool valid;
};

const ValidityCase validityCases[] = {
    {"", true},
    {"plain ascii", true},
    {"a\0b"s, true},
    {"\x7F", true},
    {"\xC2\x80", true},          // U+0080, smallest two-byte
    {"\xDF\xBF", true},          // U+07FF
    {"\xE0\xA0\x80", true},      // U+0800, smallest three-byte
    {"\xED\x9F\xBF", true},      // U+D7FF, just below the surrogates
    {"\xEE\x80\x80", true},      // U+E000, just above them
    {"\xEF\xBF\xBF", true},      // U+FFFF
    {"\xF0\x90\x80\x80", true},  // U+10000, smallest four-byte
    {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
    {"caf\xC3\xA9 \xF0\x9F\x98\x80", true},
    {"\x80", false},  // lone continuation
    {"\xBF", false},
    {"\xC0\x80", false},                  // overlong NUL
    {"\xC1\xBF", false},                  // overlong U+007F
    {"\xE0\x80\x80", false},              // overlong three-byte
    {"\xE0\x9F\xBF", false},              // overlong U+07FF
    {"\xF0\x8F\xBF\xBF", false},          // overlong U+FFFF
    {"\xED\xA0\x80", false},              // U+D800
    {"\xED\xBF\xBF", false},              // U+DFFF
    {"\xED\xA0\xBD\xED\xB8\x80", false},  // surrogate pair spelled out
    {"\xF4\x90\x80\x80", false},          // U+110000
    {"\xF5\x80\x80\x80", false},
    {"\xF8\x88\x80\x80\x80", false},  // old five-byte form
    {"\xFE", false},
    {"\xFF", false},
    {"\xC2", false},  // truncated at the end
    {"a\xC3", false},
    {"\xE2\x82", false},
    {"\xF0\x9F\x98", false},
    {"\xC2\x41", false},  // lead byte followed by ASCII
    {"\xE2\x82\xE2\x82\xAC", false},
};

TEST(Utf8, ValidityTable)
{
    for (const auto& [bytes, valid] : validityCases) {
        SCOPED_TRACE(::testing::PrintToString(bytes));
        EXPECT_EQ(utf8::isValid(bytes), valid);
        const auto strict = utf8::decodeStrict(bytes);
        if (valid) {
            ASSERT_TRUE(strict.has_value());
            EXPECT_EQ(*strict, bytes);
            EXPECT_EQ(utf8::decodeLossy(bytes), bytes);
        } else {
            EXPECT_FALSE(strict.has_value());
            const std::string lossy = utf8::decodeLossy(bytes);
            EXPECT_NE(lossy.find(fffd), std::string::npos);
            EXPECT_TRUE(utf8::isValid(lossy));
        }
    }
}

struct LossyCase {
    std::string bytes;
    std::string text;
};

const LossyCase lossyCases[] = {
    {"\xF0\x9F\x98"
     "A",
     fffd + "A"},
    {"\xC0\x80", fffd + fffd},
    {"\xED\xA0\x80", fffd + fffd + fffd},
    {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
    {"\xE0\x80", fffd + fffd},
    {"\xE2\x82", fffd},
    {"\xE2\x82\xE2\x82\xAC", fffd + "\xE2\x82\xAC"},
    {"a\x80\x80"
     "b",
     "a" + fffd + fffd + "b"},
    {"\xFF\xFE", fffd + fffd},
    {"\xF0\x90\x80", fffd},
    {"\xF8\x88\x80\x80\x80", fffd + fffd + fffd + fffd + fffd},
    // The worked example of the Unicode standard for maximal subparts.
    {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
     "a" + fffd + fffd + fffd + "b" + fffd + "c" + fffd + fffd + "d"},
};

TEST(Utf8, LossyReplacesEachMaximalSubpart)
{
    for (const auto& [bytes, text] : lossyCases) {
        SCOPED_TRACE(::testing::PrintToString(bytes));
        EXPECT_EQ(utf8::decodeLossy(bytes), text);
    }
}

// The same verdicts wherever a sequence falls around the validator's 16-byte steps.
TEST(Utf8, ValidityAtEveryEdgeOfAStep)
{
    for (const auto& [bytes, valid] : validityCases) {
        for (size_t before = 0; before <= 33; ++before) {
            for (size_t after : {0, 1, 15, 16, 17}) {
                SCOPED_TRACE(::testing::PrintToString(bytes) + " after " + std::to_string(before) + " bytes, " +
                             std::to_string(after) + " after it");
                EXPECT_EQ(utf8::isValid(std::string(before, 'a') + bytes + std::string(after, 'b')), valid);
            }
        }
    }
}

}  // namespace
