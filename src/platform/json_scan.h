#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/byte_block.h"
#include "platform/utf8.h"

namespace platform::json {

// One pass over JSON text, reported to a handler through the events of nlohmann/json's SAX
// interface (null, boolean, number_integer, number_unsigned, number_float, string, start_object,
// key, end_object, start_array, end_array), so that a handler written for that parser works with
// either. It accepts what that parser accepts (a byte order mark first, then RFC 8259 text with
// well-formed UTF-8, numbers that fit a double) and reports the same events with the same values.
// Text runs are copied whole, never a byte at a time as that parser's lexer builds them (on a
// status that lexer was a third of all instructions), and a handler that takes views of its texts
// gets those without escapes in place, never copied. False for any text it refuses, or when the
// handler refused an event. It never says why: a caller that must word the failure asks
// nlohmann/json's parser again, whose verdicts the reader's failure texts are made from.
template <class Handler>
bool scan(std::string_view bytes, Handler& handler);

namespace scan_detail {

inline unsigned char byteAt(const char* at) { return static_cast<unsigned char>(*at); }

inline bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

inline bool isSpecialInString(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

// The offset of the first of sixteen bytes that ends a run of plain text in a string: a quote, a
// backslash, a control character or a byte that is not ASCII; 16 when none does.
inline std::size_t firstSpecialOf16(const char* from)
{
    const byte_block::Block block = byte_block::load(from);
    return byte_block::firstTrue((byte_block::asSigned(block) < 0x20) | (block == '"') | (block == '\\'));
}

// The first byte from `at` that ends a run of plain text in a string.
inline const char* nextSpecialInString(const char* at, const char* end)
{
    while (end - at >= 16) {
        const std::size_t offset = firstSpecialOf16(at);
        if (offset < 16) return at + offset;
        at += 16;
    }
    while (at != end && !isSpecialInString(byteAt(at))) ++at;
    return at;
}

// Over plain text and well-formed UTF-8 from `at`, up to the next quote, backslash or control
// character; null when the text ends first or holds ill-formed UTF-8. `begin` is where the text
// that `at` is in begins.
inline const char* plainRunEnd(const char* begin, const char* at, const char* end)
{
    for (;;) {
        at = nextSpecialInString(at, end);
        if (at == end) return nullptr;
        if (byteAt(at) < 0x80) return at;
        const std::size_t length =
            utf8::wellFormedLengthAt(std::string_view(begin, static_cast<std::size_t>(end - begin)),
                                     static_cast<std::size_t>(at - begin));
        if (length == 0) return nullptr;
        at += length;
    }
}

inline int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

inline void appendCodePoint(std::string& out, std::uint32_t point)
{
    char bytes[4];
    std::size_t length;
    if (point < 0x80) {
        bytes[0] = static_cast<char>(point);
        length = 1;
    } else if (point < 0x800) {
        bytes[0] = static_cast<char>(0xC0 | (point >> 6));
        bytes[1] = static_cast<char>(0x80 | (point & 0x3F));
        length = 2;
    } else if (point < 0x10000) {
        bytes[0] = static_cast<char>(0xE0 | (point >> 12));
        bytes[1] = static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | (point & 0x3F));
        length = 3;
    } else {
        bytes[0] = static_cast<char>(0xF0 | (point >> 18));
        bytes[1] = static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        bytes[2] = static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        bytes[3] = static_cast<char>(0x80 | (point & 0x3F));
        length = 4;
    }
    out.append(bytes, length);
}

// A handler may take its keys and strings as views, valid for the call only: they are then never
// copied, where they hold no escape.
template <class Handler>
concept takesTextViews = requires(Handler& handler, std::string_view text)
{
    handler.key(text);
    handler.string(text);
};

template <class Handler>
class Scanner {
public:
    Scanner(std::string_view bytes, Handler& handler)
        : begin_(bytes.data()), at_(bytes.data()), end_(bytes.data() + bytes.size()), handler_(handler)
    {
    }

    bool run()
    {
        // A handler that tells where in the text it is follows the scanner's place.
        if constexpr (requires { handler_.follow(at_); }) handler_.follow(at_);
        if (at_ != end_ && byteAt(at_) == 0xEF) {
            if (end_ - at_ < 3 || byteAt(at_ + 1) != 0xBB || byteAt(at_ + 2) != 0xBF) return false;
            at_ += 3;
        }
        for (;;) {
            if (const char* past = skimmed()) {
                at_ = past;
            } else {
                bool opened = false;
                if (!value(opened)) return false;
                if (opened) continue;  // its first member or item comes next
            }
            // A whole value: close what ends here, up to the next comma or the end of the text.
            for (;;) {
                skipSpace();
                if (open_.empty()) return at_ == end_;
                if (at_ == end_) return false;
                const char c = *at_++;
                const bool object = open_.back() == '{';
                if (c == ',') {
                    if (object && !key()) return false;
                    break;
                }
                if (c != (object ? '}' : ']')) return false;
                open_.pop_back();
                if (!(object ? handler_.end_object() : handler_.end_array())) return false;
            }
        }
    }

private:
    static constexpr std::size_t unknownSize = static_cast<std::size_t>(-1);

    void skipSpace()
    {
        // Everything that may follow is above the space character.
        while (at_ != end_ && byteAt(at_) <= ' ' && isSpace(*at_)) ++at_;
    }

    // A handler may take a value whole from the text where one begins, without its events: it
    // tells where the value ends, or gives null to have it read as usual. It gives null for any
    // text that it does not know to be a whole, valid value.
    const char* skimmed()
    {
        if constexpr (requires { handler_.skim(at_, end_); }) {
            skipSpace();
            return handler_.skim(at_, end_);
        } else {
            return nullptr;
        }
    }

    // A scalar or an empty container whole, or the opening of a container, `opened`.
    bool value(bool& opened)
    {
        skipSpace();
        if (at_ == end_) return false;
        switch (*at_) {
        case '{':
            ++at_;
            if (!handler_.start_object(unknownSize)) return false;
            skipSpace();
            if (at_ != end_ && *at_ == '}') {
                ++at_;
                return handler_.end_object();
            }
            open_.push_back('{');
            opened = true;
            return key();
        case '[':
            ++at_;
            if (!handler_.start_array(unknownSize)) return false;
            skipSpace();
            if (at_ != end_ && *at_ == ']') {
                ++at_;
                return handler_.end_array();
            }
            open_.push_back('[');
            opened = true;
            return true;
        case '"':
            ++at_;
            return string() && giveString();
        case 't':
            return literal("true") && handler_.boolean(true);
        case 'f':
            return literal("false") && handler_.boolean(false);
        case 'n':
            return literal("null") && handler_.null();
        default:
            return number();
        }
    }

    // A member's key and its colon.
    bool key()
    {
        skipSpace();
        if (at_ == end_ || *at_ != '"') return false;
        ++at_;
        if (!string() || !giveKey()) return false;
        skipSpace();
        if (at_ == end_ || *at_ != ':') return false;
        ++at_;
        return true;
    }

    bool literal(std::string_view word)
    {
        if (static_cast<std::size_t>(end_ - at_) < word.size() || std::memcmp(at_, word.data(), word.size()) != 0)
            return false;
        at_ += word.size();
        return true;
    }

    bool digits()
    {
        const char* first = at_;
        while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
        return at_ != first;
    }

    // As nlohmann/json reads numbers: an integer without a sign is unsigned, one with a sign
    // signed, and either is a double when it does not fit; a double must be finite.
    bool number()
    {
        const char* first = at_;
        const bool negative = *at_ == '-';
        if (negative) ++at_;
        if (at_ == end_) return false;
        if (*at_ == '0') {
            ++at_;
        } else if (!digits()) {
            return false;
        }
        bool integral = true;
        if (at_ != end_ && *at_ == '.') {
            integral = false;
            ++at_;
            if (!digits()) return false;
        }
        if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
            integral = false;
            ++at_;
            if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
            if (!digits()) return false;
        }
        if (integral) {
            if (negative) {
                std::int64_t signedValue = 0;
                if (std::from_chars(first, at_, signedValue).ec == std::errc())
                    return handler_.number_integer(signedValue);
            } else {
                std::uint64_t unsignedValue = 0;
                if (std::from_chars(first, at_, unsignedValue).ec == std::errc())
                    return handler_.number_unsigned(unsignedValue);
            }
        }
        double floating = 0;
        number_.assign(first, at_);
        if (std::from_chars(first, at_, floating).ec != std::errc()) {
            // Out of range: as the C library rounds it, which makes an underflow zero or subnormal.
            floating = std::strtod(number_.c_str(), nullptr);
            if (!std::isfinite(floating)) return false;
        }
        return handler_.number_float(floating, number_);
    }

    // Over plain text and well-formed UTF-8, up to the next quote, backslash or control character.
    bool plainRun()
    {
        const char* past = plainRunEnd(begin_, at_, end_);
        if (!past) return false;
        at_ = past;
        return true;
    }

    // The text of a string whose opening quote is read, into text_: in place in the input when it
    // holds no escape, else decoded into text_. at_ then follows its closing quote.
    bool string()
    {
        const char* run = at_;
        if (!plainRun()) return false;
        if (*at_ == '"') {
            text_ = std::string_view(run, static_cast<std::size_t>(at_ - run));
            ++at_;
            return true;
        }
        decoded_.assign(run, at_);
        for (;;) {
            if (*at_++ != '\\' || !escape()) return false;  // a control character, or a bad escape
            run = at_;
            if (!plainRun()) return false;
            decoded_.append(run, at_);
            if (*at_ == '"') {
                text_ = decoded_;
                ++at_;
                return true;
            }
        }
    }

    // The text to a handler: as it is, to one that takes a view of it, else in a string it may take.
    bool giveString()
    {
        if constexpr (takesTextViews<Handler>) {
            return handler_.string(text_);
        } else {
            owned_.assign(text_);
            return handler_.string(owned_);
        }
    }
    bool giveKey()
    {
        if constexpr (takesTextViews<Handler>) {
            return handler_.key(text_);
        } else {
            owned_.assign(text_);
            return handler_.key(owned_);
        }
    }

    bool hex4(std::uint32_t& point)
    {
        if (end_ - at_ < 4) return false;
        point = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hexDigit(*at_++);
            if (digit < 0) return false;
            point = point << 4 | static_cast<std::uint32_t>(digit);
        }
        return true;
    }

    bool escape()
    {
        if (at_ == end_) return false;
        char plain;
        switch (*at_++) {
        case '"':
            plain = '"';
            break;
        case '\\':
            plain = '\\';
            break;
        case '/':
            plain = '/';
            break;
        case 'b':
            plain = '\b';
            break;
        case 'f':
            plain = '\f';
            break;
        case 'n':
            plain = '\n';
            break;
        case 'r':
            plain = '\r';
            break;
        case 't':
            plain = '\t';
            break;
        case 'u': {
            std::uint32_t point;
            if (!hex4(point)) return false;
            if (point >= 0xDC00 && point <= 0xDFFF) return false;
            if (point >= 0xD800 && point <= 0xDBFF) {
                std::uint32_t low;
                if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return false;
                at_ += 2;
                if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
            }
            appendCodePoint(decoded_, point);
            return true;
        }
        default:
            return false;
        }
        decoded_.push_back(plain);
        return true;
    }

    const char* begin_;
    const char* at_;
    const char* end_;
    Handler& handler_;
    std::string open_;       // '{' or '[' for each container open
    std::string_view text_;  // the last string or key, in the input or in decoded_
    std::string decoded_;    // the last text that held escapes
    std::string owned_;      // the text for a handler that may take it
    std::string number_;     // the text of the last double, as the handler is given it
};

}  // namespace scan_detail

template <class Handler>
bool scan(std::string_view bytes, Handler& handler)
{
    return scan_detail::Scanner<Handler>(bytes, handler).run();
}

}  // namespace platform::json
