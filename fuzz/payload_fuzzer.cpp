// The request payload as standard input brings it, through the dispatch's parsing, to the one line
// that the bridge writes; a slice of the same bytes serves as a command word outside the table.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/velmoray_network_bridge.h"
#include "fuzz_checks.h"

namespace {

using Bridge = VelmorayNetworkBridge;
namespace json = platform::json;
namespace utf8 = platform::utf8;

// A BridgeError carries a message and nothing else, so its line has three members, without
// errorCode or errorDomain. The list given to checkLine is compared in order, so it has to follow
// the order in which the line writes its keys.
void checkBridgeErrorLine(const BridgeError& error)
{
    const auto line = Bridge::errorLine(error);
    fuzz::require(line.has_value(), "a BridgeError always has an error line", error.message);
    const json::Value back = fuzz::checkLine(*line, {"error", "ok", "stage"});
    fuzz::require(back["error"] == error.message, "the error line carries the message unchanged", *line);
    fuzz::require(back["ok"] == false && back["stage"] == Bridge::stage, "the error line has ok false and the stage",
                  *line);
}

// Counterpart of checkBridgeErrorLine for errors with a domain and a code: the same three members
// plus those two, five in key order.
void checkSystemErrorLine(const platform::SystemError& error)
{
    const auto line = Bridge::errorLine(error);
    fuzz::require(line.has_value(), "a reading failure always has an error line", error.description);
    const json::Value back = fuzz::checkLine(*line, {"error", "errorCode", "errorDomain", "ok", "stage"});
    fuzz::require(back["error"] == error.description, "the error line carries the description unchanged", *line);
    // The integer type is tested apart from the value, because a numeric comparison alone could
    // also accept a code written as 3840.0.
    fuzz::require(back["errorDomain"] == error.domain && back["errorCode"].is_number_integer() &&
                      back["errorCode"] == error.code,
                  "the error line carries domain and code", *line);
    fuzz::require(back["ok"] == false && back["stage"] == Bridge::stage, "the error line has ok false and the stage",
                  *line);
}

// Strips "line N, column M" from the front of the text, if it is there.
bool skipPosition(std::string_view& text)
{
    auto number = [&](std::string_view label) {
        if (!text.starts_with(label)) return false;
        text.remove_prefix(label.size());
        std::size_t digits = 0;
        while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
        text.remove_prefix(digits);
        return digits > 0;
    };
    return number("line ") && number(", column ");
}

// A reading failure is worded from the reader's own texts and a position only: no input byte can
// reach it, however the input fails.
bool isOwnWording(std::string_view text)
{
    // Static, so the lists are built on the first call rather than for each input. Entries are
    // matched whole: a message that gains even one byte of input no longer matches.
    static const std::vector<std::string_view> problems = {
        "unterminated string",
        "unescaped control character in a string",
        "invalid escape in a string",
        "invalid \\u escape in a string",
        "unpaired surrogate escape in a string",
        "invalid UTF-8 in a string",
        "invalid number",
        "invalid literal",
        "invalid byte order mark",
        "comments are not allowed",
        "invalid string",
        "number too large",
        "syntax error",
        "unexpected NUL byte after the top-level value",
    };
    static const std::vector<std::string_view> tokens = {
        "end of input",
        "NUL byte",
        "'['",
        "'{'",
        "']'",
        "'}'",
        "':'",
        "','",
        "string literal",
        "number literal",
        "true literal",
        "false literal",
        "null literal",
        "'[', '{', or a literal",
        "'[' or '{'",
    };
    auto isToken = [&](std::string_view name) { return std::find(tokens.begin(), tokens.end(), name) != tokens.end(); };
    if (text == "JSON text is not valid") return true;
    if (text.starts_with("JSON text does not start with an array or object at ")) {
        text.remove_prefix(std::string_view("JSON text does not start with an array or object at ").size());
        // Nothing may follow the position in this wording, so leftover text counts as foreign.
        return skipPosition(text) && text.empty();
    }
    if (text.starts_with("JSON text is nested more than 512 levels deep at ")) {
        text.remove_prefix(std::string_view("JSON text is nested more than 512 levels deep at ").size());
        return skipPosition(text) && text.empty();
    }
    constexpr std::string_view invalid = "JSON text is not valid at ";
    if (!text.starts_with(invalid)) return false;
    text.remove_prefix(invalid.size());
    if (!skipPosition(text) || !text.starts_with(": ")) return false;
    text.remove_prefix(2);
    if (std::find(problems.begin(), problems.end(), text) != problems.end()) return true;
    if (!text.starts_with("unexpected ")) return false;
    text.remove_prefix(std::string_view("unexpected ").size());
    // No token contains this separator, so the first hit splits the two names: "unexpected ']';
    // expected string literal" is checked as "']'" and "string literal". Without the separator the
    // whole rest has to be one token.
    const auto expected = text.find("; expected ");
    if (expected == std::string_view::npos) return isToken(text);
    return isToken(text.substr(0, expected)) && isToken(text.substr(expected + std::string_view("; expected ").size()));
}

bool isReadMember(const std::string& key)
{
    const auto& members = Bridge::payloadMembers;
    return std::find(members.begin(), members.end(), key) != members.end();
}

void checkPayload(const std::string& input)
{
    // The full reader is the reference: dropping members must change nothing else.
    std::optional<json::Value> whole;
    std::optional<platform::SystemError> wholeError;
    // Empty input leaves both optionals unset: it stands for the empty payload further down, where
    // a recorded reading error would fail the check.
    if (!input.empty()) {
        try {
            whole = json::read(input);
        } catch (const platform::SystemError& error) {
            wholeError = error;
        }
    }
    // The whole document, dropped members and arrays included, as the writer would put it.
    if (whole) fuzz::checkRewrite(*whole);

    Bridge::Payload payload;
    // The parsing may end in three ways, each tied to what the full reader did: a BridgeError
    // needs a value that is no object, a SystemError needs the same description from the full
    // reader, and a payload needs an object or empty input. The first two return early, as there
    // is no payload to write.
    try {
        payload = Bridge::parsePayload(input);
    } catch (const BridgeError& error) {
        fuzz::require(error.message == "Bridge input must be a JSON object",
                      "the only BridgeError of the parsing is the non-object one", error.message);
        fuzz::require(whole && !whole->is_object(), "only JSON that is not an object is refused as such");
        checkBridgeErrorLine(error);
        return;
    } catch (const platform::SystemError& error) {
        fuzz::require(error.domain == json::errorDomain && error.code == json::readErrorCode,
                      "a reading failure is NSCocoaErrorDomain 3840", error.domain + " " + std::to_string(error.code));
        // Has to come before wholeError is dereferenced for the comparison of descriptions.
        fuzz::require(wholeError.has_value(), "the payload fails to read only where the full reader fails",
                      error.description);
        fuzz::require(isOwnWording(error.description), "a reading failure quotes nothing of the input",
                      error.description);
        fuzz::require(error.description == wholeError->description,
                      "the payload's reading failure is the full reader's",
                      "payload: " + error.description + "\n  full:    " + wholeError->description);
        checkSystemErrorLine(error);
        return;
    }
    // With no error and non-empty input, whole is set from here on, which the dereferences below
    // rely on.
    fuzz::require(!wholeError, "the payload reads wherever the full reader does",
                  wholeError ? wholeError->description : "");
    if (input.empty()) {
        fuzz::require(payload.empty(), "empty input is the empty payload");
    } else {
        fuzz::require(whole->is_object(), "a payload comes only from a JSON object");
        const auto& members = whole->get_ref<const json::Object&>();
        // The two loops together demand equality on the read members: the first finds members that
        // were added, the second those that were lost or changed.
        for (const auto& [key, value] : payload)
            fuzz::require(isReadMember(key) && members.contains(key),
                          "the payload holds only read members of the input", key);
        for (const auto& [key, value] : members)
            if (isReadMember(key))
                fuzz::require(payload.contains(key) && payload.at(key) == value,
                              "the payload keeps every read member unchanged", key);
    }

    std::string line;
    try {
        line = Bridge::successLine("status", payload);
    } catch (const platform::SystemError& error) {
        fuzz::fail("every payload that reads can be written", error.description);
    }
    const json::Value back = fuzz::checkLine(line, {"command", "ok", "result", "stage"});
    fuzz::require(back["command"] == "status" && back["ok"] == true && back["stage"] == Bridge::stage,
                  "the success line has the command, ok true and the stage", line);
    fuzz::require(back["result"].is_object() && back["result"] == json::Value(payload),
                  "the success line's result is the payload", line);
}

void checkUnknownCommand(std::string_view bytes)
{
    // Raw bytes may be ill-formed UTF-8, which checkLine would reject in the output line; a byte
    // such as 0xFF becomes U+FFFD first.
    const std::string word = utf8::decodeLossy(bytes);
    fuzz::require(utf8::isValid(word), "a decoded command word is valid UTF-8", word);
    checkBridgeErrorLine(BridgeError{"Unknown command: " + word});
}

}  // namespace

// Both checks run on the same bytes, and the payload check sees all of them, the length-picking
// last byte included. A failed property aborts, so returning 0 means that the input passed.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    checkPayload(input);
    // The last byte picks how much of the front serves as the command word.
    const std::size_t wordLength = size == 0 ? 0 : std::min<std::size_t>(size - 1, data[size - 1]);
    // For ten bytes ending in 3 the word is the first three; ending in 200 it is min(9, 200), the
    // first nine. The last byte itself is never part of the word, and 255 bytes is the longest.
    // Size 0 is handled apart, as size - 1 would wrap around.
    checkUnknownCommand(std::string_view(input).substr(0, wordLength));
    return 0;
}
