#include "platform/sim/host/file_bytes.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>

namespace sim {

namespace {

// The maps a lost page may belong to, for the handler of the signal that reports one; a slot is
// free while its begin is 0. Only atomics, which a signal handler may touch.
struct Map {
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::size_t> length{0};
    std::atomic<bool> cut{false};
};
std::array<Map, 64> maps;
std::size_t pageSize = 0;
struct sigaction previous {};

void onLostPage(int signal, siginfo_t* info, void* context)
{
    const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (Map& map : maps) {
        const std::uintptr_t begin = map.begin.load();
        if (begin == 0 || address < begin || address - begin >= map.length.load()) continue;
        // Zeros in place of the page, and the access that lost it reads them.
        void* page = reinterpret_cast<void*>(address & ~(pageSize - 1));
        if (::mmap(page, pageSize, PROT_READ, MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED) {
            map.cut.store(true);
            return;
        }
        break;
    }
    // Not a page of these maps: as the signal would have gone without this handler.
    if (previous.sa_flags & SA_SIGINFO) {
        previous.sa_sigaction(signal, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
    } else {
        ::signal(SIGBUS, SIG_DFL);  // the access happens again, and ends the process
    }
}

bool guardInstalled()
{
    static const bool installed = [] {
        const long size = ::sysconf(_SC_PAGESIZE);
        if (size <= 0) return false;
        pageSize = static_cast<std::size_t>(size);
        struct sigaction action {};
        action.sa_sigaction = onLostPage;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        ::sigemptyset(&action.sa_mask);
        return ::sigaction(SIGBUS, &action, &previous) == 0;
    }();
    return installed;
}

}  // namespace

std::shared_ptr<const FileBytes> FileBytes::map(int fd, std::size_t size)
{
    if (size == 0 || !guardInstalled()) return nullptr;
    Map* free = nullptr;
    int slot = 0;
    for (; slot < static_cast<int>(maps.size()); ++slot) {
        std::uintptr_t none = 0;
        // Taken with a begin that no map has, until the map is made.
        if (maps[static_cast<std::size_t>(slot)].begin.compare_exchange_strong(none, 1)) {
            free = &maps[static_cast<std::size_t>(slot)];
            break;
        }
    }
    if (!free) return nullptr;
    const std::size_t length = (size + pageSize - 1) / pageSize * pageSize;
    void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (mapped == MAP_FAILED) {
        free->begin.store(0);
        return nullptr;
    }
    free->cut.store(false);
    free->length.store(length);
    free->begin.store(reinterpret_cast<std::uintptr_t>(mapped));
    auto bytes = std::make_shared<FileBytes>();
    bytes->map_ = static_cast<const char*>(mapped);
    bytes->size_ = size;
    bytes->mapped_ = length;
    bytes->slot_ = slot;
    return bytes;
}

FileBytes::~FileBytes()
{
    if (!map_) return;
    Map& map = maps[static_cast<std::size_t>(slot_)];
    map.length.store(0);
    ::munmap(const_cast<char*>(map_), mapped_);
    map.begin.store(0);
}

bool FileBytes::intact() const { return !map_ || !maps[static_cast<std::size_t>(slot_)].cut.load(); }

}  // namespace sim
