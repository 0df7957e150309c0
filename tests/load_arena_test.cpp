#include "platform/sim/load_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

using platform::ne::LoadArena;

namespace {

struct Taken {
    std::byte* at;
    std::size_t size;
};

// Sizes that cross every block boundary: a first one past the first block, small ones, the largest. Each
// piece keeps what was written into it, whatever was written into the others after it.
TEST(LoadArena, EveryPieceIsAlignedAndKeepsItsBytes)
{
    LoadArena arena;
    std::vector<Taken> taken;
    const std::size_t sizes[] = {30000, 24, 1, 2048, 8, 2049, 16 * 1024, 40, 64 * 1024, 3, 64 * 1024, 100};
    for (int round = 0; round < 40; ++round)
        for (std::size_t size : sizes) {
            auto* at = static_cast<std::byte*>(arena.take(size, alignof(std::max_align_t)));
            ASSERT_EQ(reinterpret_cast<std::uintptr_t>(at) % alignof(std::max_align_t), 0u) << size;
            std::memset(at, static_cast<int>(taken.size() % 251), size);
            taken.push_back({at, size});
        }
    for (std::size_t i = 0; i < taken.size(); ++i) {
        const auto expected = static_cast<std::byte>(i % 251);
        for (std::size_t k = 0; k < taken[i].size; ++k)
            ASSERT_EQ(taken[i].at[k], expected) << "piece " << i << " of " << taken[i].size << " bytes, byte " << k;
    }
}

TEST(LoadArena, APieceLargerThanTheLargestBlockIsRefused)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "under AddressSanitizer each piece is a block of its own";
#endif
    LoadArena arena;
    arena.take(16, 8);
    EXPECT_THROW(arena.take(64 * 1024 + 1, 8), std::bad_alloc);
    EXPECT_NE(arena.take(64 * 1024, 8), nullptr);
}

}  // namespace
