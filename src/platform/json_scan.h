#pragma once

#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/utf8.h"

namespace platform::json {

// One pass over JSON text, reported to a handler through the events of nlohmann/json's SAX
// interface (null, boolean, number_integer, number_unsigned, number_float, string, start_object,
// key, end_object, start_array, end_array), so that a handler written for that parser works with
// either. It accepts what that parser accepts (a byte order mark first, then RFC 8259 text with
// well-formed UTF-8, numbers that fit a double) and reports the same events with the same values.
// Text runs are copied whole, never a byte at a time as that parser's lexer builds them: on a
// status that lexer was a third of all instructions. False for any text it refuses, or when the
// handler refused an event. It never says why: a caller that must word the failure asks
// nlohmann/json's parser again, whose verdicts the reader's failure texts are made from.
template <class Handler>
bool scan(std::string_view bytes, Handler& handler);

namespace scan_detail {

inline unsigned char byteAt(const char* at) { return static_cast<unsigned char>(*at); }

inline bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

inline bool isSpecialInString(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

// The first byte from `at` that ends a run of plain text in a string: a quote, a backslash, a
// control character or a byte that is not ASCII. Eight bytes a step.
inline const char* nextSpecialInString(const char* at, const char* end)
{
    if constexpr (std::endian::native == std::endian::little) {
        constexpr std::uint64_t ones = 0x0101010101010101u;
        constexpr std::uint64_t high = 0x8080808080808080u;
        while (end - at >= 8) {
            std::uint64_t word;
            std::memcpy(&word, at, sizeof word);
            const std::uint64_t quote = word ^ (ones * '"');
            const std::uint64_t backslash = word ^ (ones * '\\');
            // The lowest flagged byte of each test is exact; a borrow only flags bytes above it.
            const std::uint64_t flagged = (((word - ones * 0x20) & ~word) | ((quote - ones) & ~quote) |
                                           ((backslash - ones) & ~backslash) | word) &
                                          high;
            if (flagged != 0) return at + std::countr_zero(flagged) / 8;
            at += 8;
        }
    }
    while (at != end && !isSpecialInString(byteAt(at))) ++at;
    return at;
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

template <class Handler>
class Scanner {
public:
    Scanner(std::string_view bytes, Handler& handler)
        : begin_(bytes.data()), at_(bytes.data()), end_(bytes.data() + bytes.size()), handler_(handler)
    {
    }

    bool run()
    {
        if (at_ != end_ && byteAt(at_) == 0xEF) {
            if (end_ - at_ < 3 || byteAt(at_ + 1) != 0xBB || byteAt(at_ + 2) != 0xBF) return false;
            at_ += 3;
        }
        for (;;) {
            bool opened = false;
            if (!value(opened)) return false;
            if (opened) continue;  // its first member or item comes next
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
        while (at_ != end_ && isSpace(*at_)) ++at_;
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
            return string() && handler_.string(text_);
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
        if (!string() || !handler_.key(text_)) return false;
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

    // The text of a string whose opening quote is read, into text_; at_ then follows its closing quote.
    bool string()
    {
        text_.clear();
        for (;;) {
            const char* run = at_;
            for (;;) {
                at_ = nextSpecialInString(at_, end_);
                if (at_ == end_ || byteAt(at_) < 0x80) break;
                const std::size_t length =
                    utf8::wellFormedLengthAt(std::string_view(begin_, static_cast<std::size_t>(end_ - begin_)),
                                             static_cast<std::size_t>(at_ - begin_));
                if (length == 0) return false;
                at_ += length;
            }
            text_.append(run, at_);
            if (at_ == end_) return false;
            const char c = *at_++;
            if (c == '"') return true;
            if (c != '\\') return false;  // a control character
            if (!escape()) return false;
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
            appendCodePoint(text_, point);
            return true;
        }
        default:
            return false;
        }
        text_.push_back(plain);
        return true;
    }

    const char* begin_;
    const char* at_;
    const char* end_;
    Handler& handler_;
    std::string open_;    // '{' or '[' for each container open
    std::string text_;    // the last string or key, which the handler may take
    std::string number_;  // the text of the last double, as the handler is given it
};

}  // namespace scan_detail

template <class Handler>
bool scan(std::string_view bytes, Handler& handler)
{
    return scan_detail::Scanner<Handler>(bytes, handler).run();
}

}  // namespace platform::json
