#pragma once

#include <chrono>
#include <string>

#include "backend.h"

namespace contract {

// With this flag and a path, the contract's program holds an flock on the file and exits after
// foreignLockHold (or when it is killed).
inline constexpr const char* holdLockFlag = "--contract-hold-lock";
// Shorter than the backends' own 10 s wait for their lock.
inline constexpr std::chrono::seconds foreignLockHold{8};

// The child's side: says "held" once it has the lock, and "released" before it lets go.
[[noreturn]] void holdLock(const char* path);

// An flock on the file, held by another process started for it.
class ForeignLock final : public backend::LockHolder {
public:
    explicit ForeignLock(const std::string& path);
    ~ForeignLock() override;
    bool stillHeld() override;
    void release() override;

private:
    int pid_ = -1;
    int said_ = -1;  // what the holder says, in order
    bool released_ = false;
};

}  // namespace contract
