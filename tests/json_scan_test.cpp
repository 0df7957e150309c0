// The scanner against nlohmann/json's own parser, event for event: whatever text it is given, it
// accepts what that parser accepts and reports the same events with the same values.
#include "platform/json_scan.h"

#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "every_change.h"

namespace {

using namespace std::string_literals;
using Json = nlohmann::json;

// Every event in words, numbers by kind and exact bits.
class EventLog {
public:
    // One line per event, so two logs compare as plain strings.
    std::string text;
    // A refusal after this many events, to check that the scanner stops at once.
    std::size_t refuseAfter = static_cast<std::size_t>(-1);

    // The handlers return what add returns, true to go on and false to stop.
    bool null() { return add("null"); }
    bool boolean(bool value) { return add(value ? "true" : "false"); }
    bool number_integer(Json::number_integer_t value) { return add("int " + std::to_string(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return add("unsigned " + std::to_string(value)); }
    // The bits are logged as an integer, so values one rounding step apart, or 0.0 and -0.0, give
    // different lines. The token is the number as spelled: 1.50 gives "double 4609434218613702656
    // 1.50", and a scanner that passed on 1.5 would fail.
    bool number_float(Json::number_float_t value, const Json::string_t& token)
    {
        return add("double " + std::to_string(std::bit_cast<std::uint64_t>(value)) + " " + token);
    }
    bool string(Json::string_t& value) { return add("string " + printable(value)); }
    bool binary(Json::binary_t&) { return add("binary"); }
    // The size given at a container's start is left out of the log, so the two sides are not held
    // to the same one.
    bool start_object(std::size_t) { return add("{"); }
    bool end_object() { return add("}"); }
    bool start_array(std::size_t) { return add("["); }
    bool end_array() { return add("]"); }
    bool key(Json::string_t& value) { return add("key " + printable(value)); }
    // False ends the parse without an exception: sax_parse then returns false, which counts as a
    // refusal.
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) { return false; }

private:
    std::size_t events_ = 0;

    // Escapes whatever is not printable ASCII, so a line break inside a value cannot pass for the
    // end of an event. The backslash is escaped as well; otherwise the four characters \x0a in a
    // text and a real line feed would be logged alike. The bytes C3 A9 become \xc3\xa9.
    static std::string printable(const std::string& bytes)
    {
        std::string out;
        for (unsigned char c : bytes) {
            if (c >= 0x20 && c < 0x7F && c != '\\') {
                out += static_cast<char>(c);
            } else {
                static const char* hex = "0123456789abcdef";
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 15];
            }
        }
        return out;
    }

    bool add(const std::string& event)
    {
        // The count from before the increment is compared: with refuseAfter at 3, three events are
        // logged and the fourth is refused unlogged. The count has then moved past the mark, so an
        // event that still came after the refusal would be logged and would show as a difference.
        if (events_++ == refuseAfter) return false;
        text += event;
        text += '\n';
        return true;
    }
};

// The same, taking its texts as views, as the state's readers do.
class ViewEventLog : public EventLog {
public:
    // These two overloads hide the base class's handlers of the same name. The base ones take a
    // non-const string reference, which a view cannot bind to, hence the copy. From there on the
    // logging is the same, so both logs can be held against one expectation.
    bool key(std::string_view value)
    {
        std::string copy(value);
        return EventLog::key(copy);
    }
    bool string(std::string_view value)
    {
        std::string copy(value);
        return EventLog::string(copy);
    }
};
// Pins how each log takes its texts. If both counted as the same kind, expectSame would test one
// way of handing texts over twice and the other not at all.
static_assert(platform::json::scan_detail::takesTextViews<ViewEventLog>);
static_assert(!platform::json::scan_detail::takesTextViews<EventLog>);

struct Verdict {
    bool accepted;
    std::string events;
};

// nlohmann/json takes a NUL byte outside a string for the end of the text; the readers refuse
// such text, and so does the scanner.
Verdict byParser(const std::string& text)
{
    EventLog log;
    bool accepted = false;
    try {
        accepted = Json::sax_parse(text.begin(), text.end(), &log) && text.find('\0') == std::string::npos;
    } catch (const nlohmann::json::exception&) {
        accepted = false;
    }
    // Events reported before an error are dropped, so the two sides need to agree that a text is
    // bad, not on how far they got.
    return {accepted, accepted ? log.text : ""};
}

template <class Log = EventLog>
Verdict byScanner(const std::string& text)
{
    Log log;
    bool accepted = platform::json::scan(text, log);
    return {accepted, accepted ? log.text : ""};
}

void expectSame(const std::string& text)
{
    const Verdict expected = byParser(text);
    const Verdict scanned = byScanner(text);
    EXPECT_EQ(scanned.accepted, expected.accepted) << ::testing::PrintToString(text);
    EXPECT_EQ(scanned.events, expected.events) << ::testing::PrintToString(text);
    const Verdict viewed = byScanner<ViewEventLog>(text);
    EXPECT_EQ(viewed.accepted, expected.accepted) << ::testing::PrintToString(text);
    EXPECT_EQ(viewed.events, expected.events) << ::testing::PrintToString(text);
}

TEST(JsonScan, ReportsWhatTheParserReports)
{
    const std::vector<std::string> texts = {
        // Structure.
        "{}",
        "[]",
        " \t\r\n[ ] \n",
        "{\"a\":1,\"b\":[true,false,null],\"a\":{}}",
        "[[[]],[{}],{\"\":[]}]",
        "\xEF\xBB\xBF[]",
        "\xEF\xBB\xBF \"top\"",
        "\xEF\xBB[]",
        "\xEF[]",
        " \xEF\xBB\xBF[]",
        "",
        " ",
        "[",
        "]",
        "[1,]",
        "[,1]",
        "{\"a\"}",
        "{\"a\":}",
        "{\"a\" 1}",
        "{1:2}",
        "{\"a\":1,}",
        "[1 2]",
        "[]]",
        "[][]",
        "{}x",
        "[true",
        "[tru]",
        "[truex]",
        "[nul]",
        "[falsey]",
        "[True]",
        "[null,]",
        // Top-level scalars, which the parser accepts and the readers refuse themselves.
        "1",
        "-0",
        "\"text\"",
        "null",
        "true",
        "  false  ",
        // Numbers.
        "[0]",
        "[-0]",
        "[-0.0]",
        "[0.0]",
        "[01]",
        "[-01]",
        "[1.]",
        "[.1]",
        "[1.5e]",
        "[1e+]",
        "[1e-2]",
        "[1E2]",
        "[1.5E+02]",
        "[+1]",
        "[-]",
        "[--1]",
        "[0x10]",
        "[1e400]",
        "[-1e400]",
        "[1e-400]",
        "[4.9e-324]",
        "[2.4703282292062328e-324]",
        "[1.7976931348623157e308]",
        "[1.7976931348623159e308]",
        "[9223372036854775807]",
        "[9223372036854775808]",
        "[18446744073709551615]",
        "[18446744073709551616]",
        "[-9223372036854775808]",
        "[-9223372036854775809]",
        "[1797656449.1516993]",
        "[0.1]",
        "[123456789012345678901234567890]",
        "[1e0]",
        "[100e-2]",
        "[1.50]",
        "[-1.5e-7]",
        "[0e0]",
        "[-0e-0]",
        "[2.]",
        // Strings and escapes.
        "[\"\"]",
        "[\"plain\"]",
        "[\"\\\" \\\\ \\/ \\b \\f \\n \\r \\t\"]",
        "[\"\\u0000\"]",
        "[\"\\u00e9\\u00E9\"]",
        "[\"\\ud83d\\ude00\"]",
        "[\"\\ud83d\"]",
        "[\"\\ud83dx\"]",
        "[\"\\ud83d\\u0041\"]",
        "[\"\\ude00\"]",
        "[\"\\ud83d\\ud83d\"]",
        "[\"\\udc00\"]",
        "[\"\\udfff\"]",
        "[\"\\ud7ff\\ue000\"]",
        "[\"\\ud800\\udc00\"]",
        "[\"\\udbff\\udfff\"]",
        "[\"\\ud800\\udbff\"]",
        "[\"\\ud800\\ue000\"]",
        "[\"\\uFFFF\\u0080\\u07ff\\u0800\"]",
        "[\"\\u12\"]",
        "[\"\\u12g4\"]",
        "[\"\\x\"]",
        "[\"\\\"]",
        "[\"unterminated]",
        "[\"tab\there\"]",
        "[\"new\nline\"]",
        "[\"\x1F\"]",
        "[\"\x7F\"]",
        "[\"caf\xC3\xA9\"]",
        "[\"\xC3\"]",
        "[\"\xC0\xAF\"]",
        "[\"\xE0\x80\xAF\"]",
        "[\"\xED\xA0\x80\"]",
        "[\"\xF4\x90\x80\x80\"]",
        "[\"\xF0\x9F\x98\x80\"]",
        "[\"\xFF\"]",
        "[\"\x80\"]",
        "[\"a long run of plain text past eight bytes, then \\n and more\"]",
        "[\"exactly8\"]",
        "[\"seven77\"]",
        "[\"\xE2\x80\xA8 and \xE2\x80\xA9\"]",
        "{\"k\\u00e9y\":\"v\"}",
        // NUL bytes, which the parser takes for the end.
        "[1]\0"s,
        "[\"a\0b\"]"s,
        "[1\0]"s,
        "\0"s,
    };
    for (const auto& text : texts) expectSame(text);
}

TEST(JsonScan, AgreesOnEveryCutAndChangedByteOfADocument)
{
    // Together the seeds hold nested objects, raw and escaped non-ASCII text, a surrogate pair,
    // the largest unsigned 64-bit integer, a byte order mark and loose spacing, so that small
    // changes land inside each of these.
    const std::vector<std::string> seeds = {
        R"({"configurations":[{"enabled":true,"identifier":"D6C8118B-FD12","protocol":{"class":"NETunnelProviderProtocol","providerConfiguration":{"configRevision":0}}}],"lastRevision":1,"revisions":{"D6C8118B-FD12":1}})",
        "{\"text\":\"caf\xC3\xA9 \\u00e9 \\ud83d\\ude00 \\\"q\\\"\",\"n\":[-1.5e-7,0,18446744073709551615,-12]}",
        "\xEF\xBB\xBF [ true , false , null , {\"\" : [ ] } ]\n",
    };
    const std::string replacements("\0\x01\x1F \"\\/,:[]{}-+.0159eEtfnu\x7F\x80\xBF\xC3\xE2\xED\xF0\xF4\xFF", 31);
    for (const auto& seed : seeds) forEveryChange(seed, replacements, expectSame, true);
}

TEST(JsonScan, StopsAtTheEventTheHandlerRefuses)
{
    const std::string text = R"({"a":[1,"two",{"b":null}],"c":true})";
    // The text makes thirteen events, counting the opening and the closing brace. At 0 the opening
    // brace itself is refused; at 11 it is the true after c.
    for (std::size_t refuse = 0; refuse < 12; ++refuse) {
        EventLog scanned;
        scanned.refuseAfter = refuse;
        EventLog parsed;
        parsed.refuseAfter = refuse;
        EXPECT_FALSE(platform::json::scan(text, scanned)) << refuse;
        EXPECT_FALSE(Json::sax_parse(text.begin(), text.end(), &parsed)) << refuse;
        // Equal logs show that the scanner delivered the same events up to the refusal and none
        // after it.
        EXPECT_EQ(scanned.text, parsed.text) << refuse;
    }
}

TEST(JsonScan, NestingAsDeepAsTheHandlerTakes)
{
    expectSame(std::string(10000, '[') + std::string(10000, ']'));
    // One closing bracket short: after ten thousand levels both must still notice that the
    // outermost array was never closed.
    expectSame(std::string(10000, '[') + std::string(9999, ']'));
}

std::string fileBytes(const std::filesystem::path& path)
{
    // Binary mode and stream-buffer iterators keep the bytes as they are, line ends and spaces
    // included. A file that cannot be opened reads as empty text.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(JsonScan, AgreesOnTheConformanceFiles)
{
    const std::filesystem::path directory = CONFORMANCE_DIR;
    if (!std::filesystem::is_directory(directory)) GTEST_SKIP() << "no JSON conformance files at " << directory;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        if (!entry.is_regular_file()) continue;
        SCOPED_TRACE(entry.path().filename().string());
        expectSame(fileBytes(entry.path()));
    }
}

}  // namespace
