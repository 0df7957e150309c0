#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include "platform/sim/state/atomic_file.h"
#include "platform/sim/state/sim_root.h"
#include "platform/sim/state/sim_state.h"
#include "platform/sim/state/state_errors.h"

// The one way the state changes: under the root's lock, with the typed state read again there,
// and written only when the work succeeded and changed it.
namespace sim {

// How long a transaction waits for the lock: not at all, for a call that must answer at once, or
// at most the lock's bound.
enum class Wait { tryOnly, bounded };

// Another process held the lock, and the transaction was only to try it.
struct Busy {};
// What work that returns nothing gives.
struct Done {};

// The work's value, the error it failed with, or busy.
template <class T>
class Outcome {
public:
    Outcome(T value) : result_(std::in_place_index<0>, std::move(value)) {}
    Outcome(SystemError error) : result_(std::in_place_index<1>, std::move(error)) {}
    Outcome(Busy) : result_(std::in_place_index<2>) {}

    bool ok() const { return result_.index() == 0; }
    bool busy() const { return result_.index() == 2; }
    T& value() { return std::get<0>(result_); }
    const SystemError& error() const { return std::get<1>(result_); }

private:
    std::variant<T, SystemError, Busy> result_;
};

// What the exception being handled stands for, as every call that touches the state reports it:
// a system error unchanged, an allocation failure as NSPOSIXErrorDomain 12, anything else
// (a root refused, a file that cannot be written) as NEVPNErrorDomain 5 with its reason. Only
// inside a catch block.
SystemError currentFailure();

// The lock on the root for `wait`: none when it stayed busy. Throws.
std::optional<LockFile> lockRoot(const Root& root, Wait wait);
// The failure of a bounded wait that ran out.
SystemError lockedFailure(const Root& root);

// Runs work(State&) under the lock and commits what it changed once it returned; whatever it
// throws is its failure, and nothing of it is written. Never throws.
template <class Work>
auto transact(const Root& root, Wait wait, Work&& work) -> Outcome<
    std::conditional_t<std::is_void_v<std::invoke_result_t<Work&, State&>>, Done, std::invoke_result_t<Work&, State&>>>
{
    using Result = std::invoke_result_t<Work&, State&>;
    try {
        auto lock = lockRoot(root, wait);
        if (!lock) {
            if (wait == Wait::tryOnly) return Busy{};
            return lockedFailure(root);
        }
        State state(root);
        if constexpr (std::is_void_v<Result>) {
            work(state);
            state.commit();
            return Done{};
        } else {
            Result value = work(state);
            state.commit();
            return value;
        }
    } catch (...) {
        return currentFailure();
    }
}

// The same on the caller's root (rootPath()), made when missing.
template <class Work>
auto transact(Wait wait, Work&& work) -> decltype(transact(std::declval<const Root&>(), wait, work))
{
    std::optional<Root> root;
    try {
        root = ensuredRoot();
    } catch (...) {
        return currentFailure();
    }
    return transact(*root, wait, std::forward<Work>(work));
}

}  // namespace sim
