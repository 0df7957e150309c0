#include "platform/utf8.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace platform::utf8 {

namespace {

// Length of the well-formed sequence at `at`, or 0 when the bytes there start an ill-formed one;
// then `*maximalPart` is the length of its maximal subpart (at least 1). The ranges of the second
// byte are what exclude overlong forms, surrogates and code points above U+10FFFF.
std::size_t sequenceAt(std::string_view bytes, std::size_t at, std::size_t* maximalPart)
{
    const auto lead = static_cast<unsigned char>(bytes[at]);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t trailing = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        trailing = 1;
    } else if (lead == 0xE0) {
        trailing = 2;
        low = 0xA0;
    } else if (lead == 0xED) {
        trailing = 2;
        high = 0x9F;
    } else if (lead >= 0xE1 && lead <= 0xEF) {
        trailing = 2;
    } else if (lead == 0xF0) {
        trailing = 3;
        low = 0x90;
    } else if (lead >= 0xF1 && lead <= 0xF3) {
        trailing = 3;
    } else if (lead == 0xF4) {
        trailing = 3;
        high = 0x8F;
    } else {
        *maximalPart = 1;
        return 0;
    }
    std::size_t length = 1;
    while (length <= trailing) {
        if (at + length >= bytes.size()) {
            break;
        }
        const auto next = static_cast<unsigned char>(bytes[at + length]);
        if (next < low || next > high) {
            break;
        }
        low = 0x80;
        high = 0xBF;
        ++length;
    }
    if (length == trailing + 1) {
        return length;
    }
    *maximalPart = length;
    return 0;
}

constexpr std::uint64_t highBits = 0x8080808080808080u;

// The offset of the first byte of 16 at `from` that is not ASCII, or 16 when all are.
std::size_t firstNonAsciiOf16(const char* from)
{
    std::uint64_t words[2];
    std::memcpy(words, from, sizeof words);
    for (std::size_t word = 0; word < 2; ++word) {
        const std::uint64_t high = words[word] & highBits;
        if (high == 0) continue;
        const int bit = std::endian::native == std::endian::little ? std::countr_zero(high) : std::countl_zero(high);
        return word * 8 + static_cast<std::size_t>(bit) / 8;
    }
    return 16;
}

}  // namespace

std::size_t wellFormedLengthAt(std::string_view bytes, std::size_t at)
{
    std::size_t maximalPart = 0;
    return sequenceAt(bytes, at, &maximalPart);
}

bool isValid(std::string_view bytes)
{
    std::size_t at = 0;
    while (at < bytes.size()) {
        // Logs and texts are mostly ASCII: 16 bytes a step while they are.
        if (bytes.size() - at >= 16) {
            const std::size_t ascii = firstNonAsciiOf16(bytes.data() + at);
            at += ascii;
            if (ascii == 16) continue;
        } else if (static_cast<unsigned char>(bytes[at]) < 0x80) {
            ++at;
            continue;
        }
        std::size_t maximalPart = 0;
        const std::size_t length = sequenceAt(bytes, at, &maximalPart);
        if (length == 0) {
            return false;
        }
        at += length;
    }
    return true;
}

std::optional<std::string> decodeStrict(std::string_view bytes)
{
    if (!isValid(bytes)) {
        return std::nullopt;
    }
    return std::string(bytes);
}

std::string decodeLossy(std::string_view bytes)
{
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string text;
    text.reserve(bytes.size());
    std::size_t at = 0;
    std::size_t validFrom = 0;
    while (at < bytes.size()) {
        if (static_cast<unsigned char>(bytes[at]) < 0x80) {
            ++at;
            continue;
        }
        std::size_t maximalPart = 0;
        const std::size_t length = sequenceAt(bytes, at, &maximalPart);
        if (length != 0) {
            at += length;
            continue;
        }
        text.append(bytes.substr(validFrom, at - validFrom));
        text.append(replacement);
        at += maximalPart;
        validFrom = at;
    }
    text.append(bytes.substr(validFrom));
    return text;
}

}  // namespace platform::utf8
