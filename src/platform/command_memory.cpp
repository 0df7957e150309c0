// The bridge runs one command and exits. Most of what it allocates is small and lives until then,
// and a general allocator spends some 200 instructions on each allocation and its release, a
// sixth of a status: small objects are therefore cut from one block that is never given back, and
// only what does not fit there, or is large, comes from malloc. Linked into the bridge alone.
// The sanitizers keep their own allocator, which sees every object's bounds.

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Enough for every small object of a status or a start; a command that makes more goes on with
// malloc. Untouched pages of it cost nothing.
constexpr std::size_t blockSize = 128 * 1024;
constexpr std::size_t largestPiece = 2 * 1024;
constexpr std::size_t alignment = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

alignas(alignment) unsigned char block[blockSize];
std::atomic<std::size_t> used{0};

bool fromBlock(const void* pointer)
{
    auto* at = static_cast<const unsigned char*>(pointer);
    return at >= block && at < block + blockSize;
}

void* fromMalloc(std::size_t size)
{
    for (;;) {
        if (void* taken = std::malloc(size ? size : 1)) return taken;
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}

}  // namespace

void* operator new(std::size_t size)
{
    if (size <= largestPiece) {
        const std::size_t rounded = (size + alignment - 1) & ~(alignment - 1);
        // A piece once past the end stays taken: every later one falls to malloc too.
        const std::size_t at = used.fetch_add(rounded ? rounded : alignment, std::memory_order_relaxed);
        if (at <= blockSize - largestPiece) return block + at;
    }
    return fromMalloc(size);
}

void* operator new[](std::size_t size) { return operator new(size); }

void operator delete(void* pointer) noexcept
{
    if (!fromBlock(pointer)) std::free(pointer);
}

void operator delete[](void* pointer) noexcept { operator delete(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { operator delete(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { operator delete(pointer); }

#endif
