#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Sixteen bytes a step, for text that is mostly plain ASCII: one byte at a time, reading and
// escaping it would cost several times the copying. The compiler's vectors are SSE2 or NEON as
// the machine has them; a lane that compares true is all ones, and as signed bytes every byte from
// 0x80 up is below 0x20 too.
namespace platform::byte_block {

constexpr std::size_t blockSize = 16;
using Block = unsigned char __attribute__((vector_size(blockSize)));
using SignedBlock = signed char __attribute__((vector_size(blockSize)));

inline Block load(const char* from)
{
    Block block;
    std::memcpy(&block, from, blockSize);
    return block;
}

inline SignedBlock asSigned(const Block& block) { return reinterpret_cast<const SignedBlock&>(block); }

// The offset of the first lane that compared true, or blockSize when none did.
template <class Lanes>
std::size_t firstTrue(Lanes lanes)
{
#if defined(__SSE2__)
    // One instruction gathers a bit of each lane.
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(reinterpret_cast<__m128i>(lanes)));
    return mask == 0 ? blockSize : static_cast<std::size_t>(std::countr_zero(mask));
#else
    std::uint64_t words[2];
    std::memcpy(words, &lanes, sizeof words);
    for (std::size_t word = 0; word < 2; ++word) {
        if (words[word] == 0) continue;
        const int bit =
            std::endian::native == std::endian::little ? std::countr_zero(words[word]) : std::countl_zero(words[word]);
        return word * 8 + static_cast<std::size_t>(bit) / 8;
    }
    return blockSize;
#endif
}

}  // namespace platform::byte_block
