#include "platform/install_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/sim/sim_root.h"

namespace platform {

class InstallLock {
public:
    explicit InstallLock(int fd) : fd_(fd) {}
    ~InstallLock() { ::close(fd_); }
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;

private:
    int fd_;
};

namespace {

constexpr auto waitBound = std::chrono::seconds(10);
// Short enough that a queue of installers hands the lock on without a noticeable gap.
constexpr auto retryEvery = std::chrono::milliseconds(2);

SystemError lockError(const std::string& what)
{
    return {"NEVPNErrorDomain", 5, "The VPN configuration store " + what};
}

}  // namespace

void acquireInstallLock(InstallLockHandler handler)
{
    // A thread of its own, as the system's handlers run, so the wait never holds up the main loop.
    std::thread([handler = std::move(handler)] {
        std::shared_ptr<InstallLock> lock;
        std::optional<SystemError> error;
        try {
            std::string root = sim::rootPath();
            sim::ensureRoot(root);
            int fd = ::open((root + "/install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0) {
                error = lockError(std::string("cannot be locked: ") + std::strerror(errno));
            } else {
                // flock has no timed form: try again until the bound has passed.
                const auto deadline = std::chrono::steady_clock::now() + waitBound;
                for (;;) {
                    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                        lock = std::make_shared<InstallLock>(fd);
                        break;
                    }
                    const int failure = errno;
                    if (failure == EINTR) continue;
                    if (failure != EWOULDBLOCK) {
                        ::close(fd);
                        error = lockError(std::string("cannot be locked: ") + std::strerror(failure));
                        break;
                    }
                    if (std::chrono::steady_clock::now() >= deadline) {
                        ::close(fd);
                        error = lockError("is locked by another process.");
                        break;
                    }
                    std::this_thread::sleep_for(retryEvery);
                }
            }
        } catch (const std::exception& problem) {
            error = lockError(std::string("cannot be locked: ") + problem.what());
        }
        handler(std::move(lock), std::move(error));
    }).detach();
}

}  // namespace platform
