#pragma once

#include <thread>
#include <utility>

#include "platform/async_runtime.h"

namespace sim {

// Once per process, before the first handler thread: one heap arena for all threads.
void limitHeapArenas();

// Handlers of the system run on a thread of their own, as the real service's do, for calls that
// may wait: for a lock, a peer or a person.
template <class Work>
void onSystemThread(Work work)
{
    limitHeapArenas();
    std::thread(std::move(work)).detach();
}

// The handler of a call that did its work at once, without waiting for anything: on the main
// loop, after the call returned, and with no thread started for it.
template <class Work>
void postToMainLoop(Work work)
{
    platform::MainLoop::shared().post(std::move(work));
}

}  // namespace sim
