// The bridge's own operator new, linked into this program as into the bridge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

// One allocation and the byte it was filled with. A later check finds any byte that no longer
// holds the mark, which means that something else wrote into the piece.
struct Piece {
    unsigned char* at;
    std::size_t size;
    unsigned char mark;
};

// Sizes of every kind: empty, small, the largest a block piece takes, past it, large.
const std::size_t sizes[] = {0, 1, 15, 16, 17, 100, 2047, 2048, 2049, 4096, 70000};

// A failed assertion leaves only this helper, and the test goes on without the piece. Size 0 is a
// valid request: it must also yield an aligned pointer, and memset then writes nothing.
void take(std::vector<Piece>& pieces, std::size_t size, unsigned char mark)
{
    auto* at = static_cast<unsigned char*>(::operator new(size));
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(at) % __STDCPP_DEFAULT_NEW_ALIGNMENT__, 0u) << size;
    std::memset(at, mark, size);
    pieces.push_back({at, size, mark});
}

void checkAndGiveBack(std::vector<Piece>& pieces)
{
    // In address order it is enough to compare each piece with the next one to find an overlap.
    std::sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.at < b.at; });
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const Piece& piece = pieces[i];
        if (i + 1 < pieces.size() && piece.size > 0) {
            ASSERT_LE(piece.at + piece.size, pieces[i + 1].at)
                << "a piece of " << piece.size << " bytes overlaps the next";
        }
        for (std::size_t k = 0; k < piece.size; ++k)
            ASSERT_EQ(piece.at[k], piece.mark) << "piece of " << piece.size << " bytes, byte " << k;
    }
    // Given back only after every piece was checked, so that nothing a release writes into memory
    // can disturb a mark still to be read.
    for (const Piece& piece : pieces) ::operator delete(piece.at);
    pieces.clear();
}

// Far more than the block holds: the pieces after it come from malloc, and all keep their bytes.
TEST(CommandMemory, PiecesStayApartPastTheEndOfTheBlock)
{
    std::vector<Piece> pieces;
    pieces.reserve(30000);
    // 200 rounds of 11 sizes make 2200 pieces and 16,077,800 bytes. Marks run from 1 to 253 and
    // start again: piece 252 gets 253, piece 253 gets 1. Pieces taken one after the other
    // therefore differ in their marks, and none is marked with zero.
    for (int round = 0; round < 200; ++round)
        for (std::size_t size : sizes) take(pieces, size, static_cast<unsigned char>(pieces.size() % 253 + 1));
    checkAndGiveBack(pieces);
}

TEST(CommandMemory, ThreadsTakePiecesOfTheirOwn)
{
    constexpr int threads = 8;
    std::vector<std::vector<Piece>> taken(threads);
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            taken[t].reserve(4000);
            // Only the first eight sizes are used, 0 to 2048 bytes. Each thread starts at another
            // one, thread 3 at 16 bytes, and writes only to its own vector, so the test needs no
            // lock.
            for (int i = 0; i < 4000; ++i) take(taken[t], sizes[(i + t) % 8], static_cast<unsigned char>(t + 1));
        });
    for (auto& thread : running) thread.join();
    std::vector<Piece> all;
    for (auto& some : taken) all.insert(all.end(), some.begin(), some.end());
    // The pieces of all threads are checked together, which finds overlaps between threads, and
    // are freed on a thread other than the ones that took them.
    checkAndGiveBack(all);
}

TEST(CommandMemory, ContainersGrowAndGiveBack)
{
    std::vector<std::unique_ptr<std::string>> texts;
    for (int i = 0; i < 20000; ++i)
        texts.push_back(std::make_unique<std::string>(static_cast<std::size_t>(i % 300), 'x'));
    for (int i = 0; i < 20000; ++i)
        ASSERT_EQ(texts[static_cast<std::size_t>(i)]->size(), static_cast<std::size_t>(i % 300));
    texts.clear();
    std::string grown;
    // Growing by one character at a time makes the string move to a larger buffer again and again,
    // and the count shows that no character was lost on the way.
    for (int i = 0; i < 100000; ++i) grown.push_back('y');
    EXPECT_EQ(std::count(grown.begin(), grown.end(), 'y'), 100000);
}

}  // namespace
