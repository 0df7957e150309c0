#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <vector>

namespace platform::ne {

// Memory for the objects of one load, taken a block at a time: a load of 10,000 configurations
// then costs no allocation of its own for each manager and backing. Every object made with
// FromLoad holds the arena in its control block, so the blocks go once the last of them is gone,
// on whichever thread lets it go. Only the loading thread takes memory.
class LoadArena {
public:
    // An alignment of at most the default new's, which each block starts at.
    void* take(std::size_t size, [[maybe_unused]] std::size_t alignment)
    {
#if defined(__SANITIZE_ADDRESS__)
        // A block for each object, so that AddressSanitizer still sees each one's bounds.
        blocks_.emplace_back(new std::byte[size]);
        return blocks_.back().get();
#else
        std::size_t at = (used_ + alignment - 1) / alignment * alignment;
        if (blocks_.empty() || at + size > blockSize_) {
            if (size > largestBlock) throw std::bad_alloc();
            // Small first: a block of the largest size moves all that the process allocates after
            // it onto fresh pages, while most loads hold one configuration.
            if (!blocks_.empty()) blockSize_ = std::min(blockSize_ * 2, largestBlock);
            while (blockSize_ < size) blockSize_ *= 2;
            // Not zeroed: every object is constructed in place.
            blocks_.emplace_back(new std::byte[blockSize_]);
            at = 0;
        }
        used_ = at + size;
        return blocks_.back().get() + at;
#endif
    }

private:
    static constexpr std::size_t largestBlock = 64 * 1024;
    std::vector<std::unique_ptr<std::byte[]>> blocks_;
    std::size_t blockSize_ = 2 * 1024;
    std::size_t used_ = 0;
};

// The allocator of std::allocate_shared for an object of a load; it gives nothing back one by one.
template <class T>
struct FromLoad {
    using value_type = T;

    explicit FromLoad(std::shared_ptr<LoadArena> from) : arena(std::move(from)) {}
    template <class U>
    FromLoad(const FromLoad<U>& other) : arena(other.arena)
    {
    }

    T* allocate(std::size_t count)
    {
        static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
        return static_cast<T*>(arena->take(count * sizeof(T), alignof(T)));
    }
    void deallocate(T*, std::size_t) {}

    template <class U>
    bool operator==(const FromLoad<U>& other) const
    {
        return arena == other.arena;
    }

    std::shared_ptr<LoadArena> arena;
};

}  // namespace platform::ne
