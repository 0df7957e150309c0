/*
 * Turns text into its escaped JSON form in two steps that have to agree: escapedLength validates
 * the UTF-8 and counts the result, and appendEscaped writes it without validating. Both look up
 * the same escapes table. Both also skip plain bytes a block at a time, and use the table for the
 * byte where a block stops and for a tail shorter than a block.
 */
#include "platform/json_string_text.h"

#include <array>

#include "platform/byte_block.h"
#include "platform/utf8.h"

namespace platform::json::string_text {

namespace {

// Escape for each byte: 0 none, 1 \u00xx, else the letter after the backslash.
constexpr std::array<char, 256> escapes = [] {
    std::array<char, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = 1;
    table['"'] = '"';
    table['\\'] = '\\';
    table['/'] = '/';
    // These five lie below 0x20, so they must be set after the loop, which would otherwise replace
    // their letters with 1.
    table['\b'] = 'b';
    table['\f'] = 'f';
    table['\n'] = 'n';
    table['\r'] = 'r';
    table['\t'] = 't';
    return table;
}();

using byte_block::Block;
using byte_block::blockSize;
using byte_block::firstTrue;
using byte_block::load;

// The first byte that is escaped or not ASCII.
std::size_t firstEscapedOrWide(const char* from)
{
    const Block block = load(from);
    // Seen as signed, bytes from 0x80 up are negative, so the one comparison with 0x20 finds
    // control characters and non-ASCII bytes together.
    return firstTrue((byte_block::asSigned(block) < 0x20) | (block == '"') | (block == '\\') | (block == '/'));
}

std::size_t firstEscaped(const char* from)
{
    const Block block = load(from);
    return firstTrue((block < 0x20) | (block == '"') | (block == '\\') | (block == '/'));
}

}  // namespace

std::optional<std::size_t> escapedLength(std::string_view text)
{
    std::size_t length = text.size();
    std::size_t at = 0;
    while (at < text.size()) {
        if (text.size() - at >= blockSize) {
            const std::size_t plain = firstEscapedOrWide(text.data() + at);
            at += plain;
            // The block may have ended exactly at the end of the text, so the loop condition must
            // be tested again before text[at] is read.
            if (plain == blockSize) continue;
        }
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x80) {
            const std::size_t sequence = utf8::wellFormedLengthAt(text, at);
            if (sequence == 0) return std::nullopt;
            at += sequence;
            continue;
        }
        const char escape = escapes[byte];
        if (escape != 0) length += escape == 1 ? 5 : 1;
        ++at;
    }
    return length;
}

void appendEscaped(std::string& out, std::string_view text)
{
    std::size_t plainFrom = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        if (text.size() - at >= blockSize) {
            const std::size_t plain = firstEscaped(text.data() + at);
            at += plain;
            if (plain == blockSize) continue;
        }
        const auto byte = static_cast<unsigned char>(text[at]);
        const char escape = escapes[byte];
        if (escape == 0) {
            ++at;
            continue;
        }
        // Copies the pending plain run in one append; multi-byte sequences are part of such runs,
        // since their table entries are 0.
        out.append(text.data() + plainFrom, at - plainFrom);
        if (escape == 1) {
            constexpr const char* hex = "0123456789abcdef";
            const char unicode[] = {'\\', 'u', '0', '0', hex[byte >> 4], hex[byte & 0xF]};
            out.append(unicode, sizeof unicode);
        } else {
            const char pair[] = {'\\', escape};
            out.append(pair, sizeof pair);
        }
        plainFrom = ++at;
    }
    out.append(text.data() + plainFrom, text.size() - plainFrom);
}

}  // namespace platform::json::string_text
