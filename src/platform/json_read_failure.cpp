#include "platform/json_read_failure.h"

#include <array>
#include <utility>

#include "platform/json.h"

namespace platform::json::read_failure {

namespace {

// The parser's messages quote the failing token; only their fixed parts are read, each turned
// into a text of our own, so no input byte can reach the description.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> lexerProblems = {{
    {"invalid string: missing closing quote", "unterminated string"},
    {"invalid string: control character ", "unescaped control character in a string"},
    {"invalid string: forbidden character after backslash", "invalid escape in a string"},
    {"invalid string: '\\u' must be followed by 4 hex digits", "invalid \\u escape in a string"},
    {"invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF",
     "unpaired surrogate escape in a string"},
    {"invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF", "unpaired surrogate escape in a string"},
    {"invalid string: ill-formed UTF-8 byte", "invalid UTF-8 in a string"},
    {"invalid number", "invalid number"},
    {"invalid literal", "invalid literal"},
    {"invalid BOM", "invalid byte order mark"},
    {"invalid comment", "comments are not allowed"},
    {"invalid string", "invalid string"},
}};

constexpr std::array<std::string_view, 13> tokenNames = {
    "end of input",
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
};

bool isTokenName(std::string_view text)
{
    for (const auto name : tokenNames)
        if (text == name) return true;
    return false;
}

// "unexpected T[; expected T]" from the parser's message, where each T is a token name: such a
// message holds no input, yet only names it knows are let through. At the top level the parser
// expects a literal too, which the reader refuses there.
std::string unexpectedToken(std::string_view detail, bool atTopLevel)
{
    constexpr std::string_view unexpected = "unexpected ";
    constexpr std::string_view expected = "; expected ";
    detail.remove_prefix(unexpected.size());
    std::string_view found = detail;
    std::string_view wanted;
    if (const auto at = detail.find(expected); at != std::string_view::npos) {
        found = detail.substr(0, at);
        wanted = detail.substr(at + expected.size());
    }
    if (!isTokenName(found)) return "syntax error";
    std::string text = std::string(unexpected).append(found);
    if (atTopLevel && wanted == tokenNames.back())
        text.append(expected).append("'[' or '{'");
    else if (isTokenName(wanted))
        text.append(expected).append(wanted);
    return text;
}

std::string problem(const nlohmann::json::exception& error, bool atTopLevel)
{
    constexpr int numberOverflow = 406;
    if (error.id == numberOverflow) return "number too large";
    const std::string_view message = error.what();
    // "[json.exception.parse_error.101] parse error at ...: syntax error [while parsing X ]- DETAIL"
    const auto syntax = message.find(": syntax error ");
    if (syntax == std::string_view::npos) return "syntax error";
    const auto dash = message.find("- ", syntax);
    if (dash == std::string_view::npos) return "syntax error";
    const std::string_view detail = message.substr(dash + 2);
    if (detail.starts_with("unexpected ")) return unexpectedToken(detail, atTopLevel);
    for (const auto& [prefix, text] : lexerProblems)
        if (detail.starts_with(prefix)) return std::string(text);
    return "syntax error";
}

}  // namespace

void fail(std::string description) { throw SystemError{errorDomain, readErrorCode, std::move(description)}; }

std::string position(std::string_view bytes, std::size_t offset)
{
    std::size_t line = 1;
    std::size_t lineStart = 0;
    const std::size_t end = offset < bytes.size() ? offset : bytes.size();
    for (std::size_t at = 0; at < end; ++at) {
        if (bytes[at] == '\n') {
            ++line;
            lineStart = at + 1;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(offset - lineStart);
}

std::string describe(std::string_view bytes, std::size_t offset, const nlohmann::json::exception& error,
                     bool atTopLevel)
{
    std::string what = problem(error, atTopLevel);
    // The lexer takes a NUL byte for the end of the input.
    if (what.starts_with("unexpected end of input") && offset > 0 && offset <= bytes.size() &&
        bytes[offset - 1] == '\0')
        what.replace(0, std::string_view("unexpected end of input").size(), "unexpected NUL byte");
    return "JSON text is not valid at " + position(bytes, offset) + ": " + what;
}

std::string firstValue(std::string_view bytes)
{
    std::size_t at = bytes.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    while (at < bytes.size() && (bytes[at] == ' ' || bytes[at] == '\t' || bytes[at] == '\n' || bytes[at] == '\r')) ++at;
    return position(bytes, at + 1);
}

std::string tooDeep(std::string_view bytes, int depthLimit)
{
    // Strings before the bracket are well formed, as the parser accepted them.
    std::size_t offset = bytes.size();
    int depth = 0;
    bool inString = false;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        const char c = bytes[at];
        if (inString) {
            if (c == '\\') {
                ++at;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > depthLimit) {
                offset = at + 1;
                break;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return "JSON text is nested more than " + std::to_string(depthLimit) + " levels deep at " + position(bytes, offset);
}

}  // namespace platform::json::read_failure
