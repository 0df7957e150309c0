#include "platform/sim/system_work.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/process.h"
#include "platform/sim/host/provider_launch.h"
#include "platform/sim/host/system_thread.h"
#include "platform/sim/state/atomic_file.h"
#include "platform/sim/state/transaction.h"

namespace sim {

namespace {

struct Requests {
    std::mutex mutex;
    std::condition_variable done;
    int running = 0;
};

// Never destroyed: the process ends while system threads may still hold it.
Requests& requests()
{
    static auto* all = new Requests;
    return *all;
}

// Each request waits at most the lock's bound, a start then at most the provider's bound to take
// its launch document, and then a few file operations, so this only guards against one that hangs
// outside the state.
constexpr auto exitBound = LockFile::defaultBound + launchDocumentBound + std::chrono::seconds(5);

void waitForRequests()
{
    Requests& all = requests();
    std::unique_lock guard(all.mutex);
    all.done.wait_for(guard, exitBound, [&] { return all.running == 0; });
}

void finished()
{
    Requests& all = requests();
    std::lock_guard guard(all.mutex);
    if (--all.running == 0) all.done.notify_all();
}

}  // namespace

void takeOn(std::function<std::optional<platform::SystemError>()> request,
            std::function<void(const platform::SystemError&)> record)
{
    platform::process::setBeforeExit(waitForRequests);
    {
        Requests& all = requests();
        std::lock_guard guard(all.mutex);
        ++all.running;
    }
    try {
        onSystemThread([request = std::move(request), record = std::move(record)] {
            std::optional<platform::SystemError> failure;
            try {
                failure = request();
            } catch (...) {
                failure = currentFailure();
            }
            if (failure) {
                try {
                    record(*failure);
                } catch (...) {
                    // Out of memory even for the record: the last place left that someone reads.
                    platform::process::writeStandardError("The system could not record the failure of a request.\n");
                }
            }
            finished();
        });
    } catch (...) {
        finished();
        throw;
    }
}

}  // namespace sim
