#include "foreign_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include "main_loop_calls.h"

extern char** environ;

namespace contract {

namespace {

constexpr char held = 'h';
constexpr char released = 'r';

bool say(char word) { return ::write(STDOUT_FILENO, &word, 1) == 1; }

}  // namespace

void holdLock(const char* path)
{
    int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) ::_exit(1);
    // The system itself may hold the lock for a moment; it never holds it for long.
    auto deadline = std::chrono::steady_clock::now() + hangBound;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) ::_exit(1);
        if (std::chrono::steady_clock::now() >= deadline) ::_exit(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!say(held)) ::_exit(1);
    std::this_thread::sleep_for(foreignLockHold);
    // Said while the lock is still held: whoever gets it next comes after the word.
    say(released);
    ::_exit(0);
}

ForeignLock::ForeignLock(const std::string& path)
{
    int words[2];
    if (::pipe2(words, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, words[1], STDOUT_FILENO);
    std::string program = "/proc/self/exe";
    std::string flag = holdLockFlag;
    std::string file = path;
    char* arguments[] = {program.data(), flag.data(), file.data(), nullptr};
    int failed = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, arguments, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(words[1]);
    said_ = words[0];
    if (failed) throw std::runtime_error("cannot start the lock's holder");
    pollfd ready{said_, POLLIN, 0};
    char word = 0;
    if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(hangBound).count())) != 1 ||
        ::read(said_, &word, 1) != 1 || word != held)
        throw std::runtime_error("the lock's holder did not get the lock");
}

ForeignLock::~ForeignLock()
{
    release();
    ::close(said_);
}

bool ForeignLock::stillHeld()
{
    if (released_) return false;
    pollfd said{said_, POLLIN, 0};
    // A word, or the end of the pipe: either way the holder is letting go or has gone.
    return ::poll(&said, 1, 0) == 0;
}

void ForeignLock::release()
{
    if (released_) return;
    released_ = true;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

}  // namespace contract
