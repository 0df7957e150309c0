#include "platform/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cfloat>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/utf8.h"

namespace platform::json {

namespace {

// ---- Reading ----

[[noreturn]] void failReading(std::string description)
{
    // The reader quotes input bytes in its messages; the description must stay writable text.
    throw SystemError{errorDomain, readErrorCode, utf8::decodeLossy(description)};
}

// Line and column of the byte before `offset`, counted as the nlohmann lexer counts them.
std::string positionText(std::string_view bytes, std::size_t offset)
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

// Offset just past the bracket that opens level maximumDepth + 1. Only called once the parser has
// accepted every token up to that bracket, so strings there are well formed.
std::size_t tooDeepOffset(std::string_view bytes)
{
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
            if (++depth > maximumDepth) {
                return at + 1;
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return bytes.size();
}

// The reader's message without its "[json.exception...] parse error at ...: " prefix, with a long
// quoted token cut to its end so that one bad megabyte does not become a megabyte of message.
std::string readerMessage(const nlohmann::json::exception& error, const std::string& lastToken)
{
    std::string message = error.what();
    if (const auto bracket = message.find("] "); message.starts_with("[json.exception.") && bracket != std::string::npos) {
        message.erase(0, bracket + 2);
    }
    if (message.starts_with("parse error")) {
        if (const auto colon = message.find(": "); colon != std::string::npos) {
            message.erase(0, colon + 2);
        }
    }
    constexpr std::size_t excerptBytes = 32;
    if (lastToken.size() > excerptBytes) {
        const std::string quoted = "'" + lastToken + "'";
        if (const auto at = message.find(quoted); at != std::string::npos) {
            std::size_t keepFrom = lastToken.size() - excerptBytes;
            while (keepFrom < lastToken.size() && (static_cast<unsigned char>(lastToken[keepFrom]) & 0xC0) == 0x80) {
                ++keepFrom;
            }
            message.replace(at, quoted.size(), "'..." + lastToken.substr(keepFrom) + "'");
        }
    }
    return message;
}

// Builds the document as the parser reports it. Refusing a container beyond maximumDepth stops the
// parser before it reads any further, so input depth never turns into stack or heap depth.
class DocumentBuilder {
public:
    enum class Refusal { none, syntax, scalarTop, tooDeep };

    // With a list of keys, a top-level object keeps only those members; with dropArrayItems, a
    // top-level array keeps no items. What is dropped is still checked, but never built.
    DocumentBuilder(const std::vector<std::string_view>* keep, bool dropArrayItems)
        : keep_(keep), dropArrayItems_(dropArrayItems)
    {
    }

    bool null() { return place(Value(nullptr)); }
    bool boolean(bool value) { return place(Value(value)); }
    bool number_integer(Value::number_integer_t value) { return place(Value(value)); }
    bool number_unsigned(Value::number_unsigned_t value) { return place(Value(value)); }
    bool number_float(Value::number_float_t value, const Value::string_t&) { return place(Value(value)); }
    bool string(Value::string_t& value) { return place(Value(std::move(value))); }
    bool binary(Value::binary_t&) { return refuse(Refusal::syntax); }

    bool start_object(std::size_t) { return open(Value::object()); }
    bool start_array(std::size_t) { return open(Value::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(Value::string_t& key)
    {
        if (skipFrom_ != 0) return true;
        if (keep_ && depth_ == 1 && std::find(keep_->begin(), keep_->end(), key) == keep_->end()) {
            skipNext_ = true;
            return true;
        }
        slot_ = &open_.back()->get_ref<Object&>()[std::move(key)];
        return true;
    }

    bool parse_error(std::size_t position, const std::string& lastToken, const nlohmann::json::exception& error)
    {
        errorPosition_ = position;
        errorMessage_ = readerMessage(error, lastToken);
        return refuse(Refusal::syntax);
    }

    Value& root() { return root_; }
    Refusal refusal() const { return refusal_; }
    std::size_t errorPosition() const { return errorPosition_; }
    const std::string& errorMessage() const { return errorMessage_; }

private:
    bool refuse(Refusal why)
    {
        refusal_ = why;
        return false;
    }

    // Whether the value that starts now is dropped instead of built.
    bool skipsNextValue()
    {
        if (skipFrom_ != 0) return true;
        if (std::exchange(skipNext_, false)) return true;
        return dropArrayItems_ && depth_ == 1 && open_.back()->is_array();
    }

    Value* insert(Value&& value)
    {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Value* container = open_.back();
        if (container->is_array()) {
            auto& items = container->get_ref<Value::array_t&>();
            items.push_back(std::move(value));
            return &items.back();
        }
        *slot_ = std::move(value);
        return slot_;
    }

    bool place(Value&& value)
    {
        if (depth_ == 0) {
            return refuse(Refusal::scalarTop);
        }
        if (!skipsNextValue()) insert(std::move(value));
        return true;
    }

    bool open(Value&& container)
    {
        if (depth_ >= static_cast<std::size_t>(maximumDepth)) {
            return refuse(Refusal::tooDeep);
        }
        bool skip = depth_ > 0 && skipsNextValue();
        ++depth_;
        if (skip) {
            if (skipFrom_ == 0) skipFrom_ = depth_;
        } else {
            open_.push_back(insert(std::move(container)));
        }
        return true;
    }

    bool close()
    {
        if (skipFrom_ == 0) {
            open_.pop_back();
        } else if (skipFrom_ == depth_) {
            skipFrom_ = 0;
        }
        --depth_;
        return true;
    }

    const std::vector<std::string_view>* keep_;
    bool dropArrayItems_;
    Value root_;
    std::vector<Value*> open_;
    std::size_t depth_ = 0;
    std::size_t skipFrom_ = 0;  // the depth of the outermost container being dropped, or 0
    bool skipNext_ = false;
    Value* slot_ = nullptr;
    Refusal refusal_ = Refusal::none;
    std::size_t errorPosition_ = 0;
    std::string errorMessage_;
};

// ---- Writing ----

// Escape for each byte: 0 none, 1 the short form after a backslash, 2 \u00xx.
constexpr std::array<char, 256> escapes = [] {
    std::array<char, 256> table{};
    for (int c = 0; c < 0x20; ++c) {
        table[static_cast<std::size_t>(c)] = 2;
    }
    table['"'] = '"';
    table['\\'] = '\\';
    table['/'] = '/';
    table['\b'] = 'b';
    table['\f'] = 'f';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    return table;
}();

void appendString(std::string& out, std::string_view text)
{
    out.push_back('"');
    std::size_t plainFrom = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        const char escape = escapes[byte];
        if (escape == 0) {
            continue;
        }
        out.append(text.substr(plainFrom, at - plainFrom));
        out.push_back('\\');
        if (escape == 2) {
            constexpr const char* hex = "0123456789abcdef";
            out.append("u00");
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0xF]);
        } else {
            out.push_back(escape);
        }
        plainFrom = at + 1;
    }
    out.append(text.substr(plainFrom));
    out.push_back('"');
}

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
    constexpr double exactIntegers = 9007199254740992.0;  // 2^53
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
// (fixed on a tie).
void appendShortestDouble(std::string& out, double number)
{
    const bool negative = number < 0;
    const auto [digits, exponent] = shortestDecimal(negative ? -number : number);

    std::string scientific(1, digits[0]);
    if (digits.size() > 1) scientific += "." + digits.substr(1);
    const int magnitude = exponent < 0 ? -exponent : exponent;
    scientific += exponent < 0 ? "e-" : "e+";
    if (magnitude < 10) scientific += '0';
    scientific += std::to_string(magnitude);

    std::string fixed;
    const int digitCount = static_cast<int>(digits.size());
    if (exponent < 0) {
        fixed = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
    } else if (digitCount - 1 <= exponent) {
        // An integral value: its exact digits are as short as the rounded ones.
        char exact[400];
        std::snprintf(exact, sizeof exact, "%.0f", negative ? -number : number);
        fixed = exact;
    } else {
        fixed = digits.substr(0, static_cast<size_t>(exponent) + 1) + "." + digits.substr(static_cast<size_t>(exponent) + 1);
    }
    if (negative) out.push_back('-');
    out.append(fixed.size() <= scientific.size() ? fixed : scientific);
}

void appendDouble(std::string& out, double number)
{
    constexpr double exactIntegers = 9007199254740992.0;  // 2^53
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

// Why a scalar cannot be written, or null when it can.
const char* scalarProblem(const Value& value)
{
    switch (value.type()) {
    case Value::value_t::string:
        return utf8::isValid(value.get_ref<const Value::string_t&>()) ? nullptr : "text that is not valid UTF-8";
    case Value::value_t::number_float: {
        const double number = value.get<double>();
        if (std::isnan(number)) {
            return "number that is not a number (NaN)";
        }
        return std::isinf(number) ? "number that is infinite" : nullptr;
    }
    case Value::value_t::binary:
        return "binary data";
    case Value::value_t::discarded:
        return "discarded value";
    default:
        return nullptr;
    }
}

void appendScalar(std::string& out, const Value& value)
{
    switch (value.type()) {
    case Value::value_t::null:
        out.append("null");
        break;
    case Value::value_t::boolean:
        out.append(value.get<bool>() ? "true" : "false");
        break;
    case Value::value_t::number_integer:
        appendInteger(out, value.get<Value::number_integer_t>());
        break;
    case Value::value_t::number_unsigned:
        appendInteger(out, value.get<Value::number_unsigned_t>());
        break;
    case Value::value_t::number_float:
        appendDouble(out, value.get<double>());
        break;
    case Value::value_t::string:
        appendString(out, value.get_ref<const Value::string_t&>());
        break;
    default:
        break;
    }
}

// One open container of the walk below. The walk keeps its own stack, so a value built in code
// may be nested to any depth without exhausting the call stack.
struct Frame {
    const Value* container;
    Value::array_t::const_iterator item;
    Object::const_iterator member;
    bool first = true;
};

// Visits the whole value, writing it to `out` unless that is null. Returns the first problem.
const char* walk(const Value& root, std::string* out)
{
    std::vector<Frame> frames;
    const Value* next = &root;
    for (;;) {
        if (next != nullptr) {
            if (next->is_array() || next->is_object()) {
                Frame frame{next, {}, {}};
                if (next->is_array()) {
                    frame.item = next->get_ref<const Value::array_t&>().begin();
                } else {
                    frame.member = next->get_ref<const Object&>().begin();
                }
                if (out != nullptr) {
                    out->push_back(next->is_array() ? '[' : '{');
                }
                frames.push_back(frame);
            } else if (const char* problem = scalarProblem(*next)) {
                return problem;
            } else if (out != nullptr) {
                appendScalar(*out, *next);
            }
            next = nullptr;
        }
        if (frames.empty()) {
            return nullptr;
        }
        Frame& frame = frames.back();
        const bool isArray = frame.container->is_array();
        const bool done = isArray ? frame.item == frame.container->get_ref<const Value::array_t&>().end()
                                  : frame.member == frame.container->get_ref<const Object&>().end();
        if (done) {
            if (out != nullptr) {
                out->push_back(isArray ? ']' : '}');
            }
            frames.pop_back();
            continue;
        }
        if (out != nullptr && !frame.first) {
            out->push_back(',');
        }
        frame.first = false;
        if (isArray) {
            next = &*frame.item++;
            continue;
        }
        const auto& [key, value] = *frame.member++;
        if (!utf8::isValid(key)) {
            return "object key that is not valid UTF-8";
        }
        if (out != nullptr) {
            appendString(*out, key);
            out->push_back(':');
        }
        next = &value;
    }
}

}  // namespace

namespace {

Value readDocument(std::string_view bytes, const std::vector<std::string_view>* keep, bool dropArrayItems)
{
    DocumentBuilder builder(keep, dropArrayItems);
    if (nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &builder)) {
        // The lexer takes a NUL byte for the end of the input; whatever follows one would be dropped unread.
        if (const auto nul = bytes.find('\0'); nul != std::string_view::npos) {
            failReading("JSON text is not valid at " + positionText(bytes, nul + 1)
                        + ": unexpected NUL byte after the top-level value");
        }
        return std::move(builder.root());
    }
    switch (builder.refusal()) {
    case DocumentBuilder::Refusal::scalarTop:
        failReading("JSON text does not start with an array or object");
    case DocumentBuilder::Refusal::tooDeep:
        failReading("JSON text is nested more than " + std::to_string(maximumDepth) + " levels deep at "
                    + positionText(bytes, tooDeepOffset(bytes)));
    case DocumentBuilder::Refusal::syntax:
    case DocumentBuilder::Refusal::none:
        break;
    }
    std::string message = builder.errorMessage();
    if (message.empty()) {
        failReading("JSON text is not valid");
    }
    const std::size_t position = builder.errorPosition();
    if (position > 0 && position <= bytes.size() && bytes[position - 1] == '\0') {
        // Same confusion as above: the "end of input" the lexer saw is a NUL byte.
        constexpr std::string_view endOfInput = "unexpected end of input";
        if (const auto at = message.find(endOfInput); at != std::string::npos) {
            message.replace(at, endOfInput.size(), "unexpected NUL byte");
        }
    }
    failReading("JSON text is not valid at " + positionText(bytes, position) + ": " + message);
}

}  // namespace

Value read(std::string_view bytes) { return readDocument(bytes, nullptr, false); }

Value readObject(std::string_view bytes) { return readDocument(bytes, nullptr, true); }

Value readKeeping(std::string_view bytes, const std::vector<std::string_view>& keys)
{
    return readDocument(bytes, &keys, true);
}

std::string write(const Value& value)
{
    std::string out;
    if (const char* problem = walk(value, &out)) {
        throw SystemError{errorDomain, writeErrorCode, std::string("Invalid value in JSON write: ") + problem};
    }
    return out;
}

bool isWritable(const Value& value)
{
    return walk(value, nullptr) == nullptr;
}

}  // namespace platform::json
