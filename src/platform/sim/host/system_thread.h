#pragma once

#include <thread>
#include <utility>

namespace sim {

// Once per process, before the first handler thread: one heap arena for all threads.
void limitHeapArenas();

// Handlers of the system run on a thread of their own, as the real service's do.
template <class Work>
void onSystemThread(Work work)
{
    limitHeapArenas();
    std::thread(std::move(work)).detach();
}

}  // namespace sim
