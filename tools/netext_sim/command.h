#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/sim/state/faults.h"
#include "platform/sim/state/transaction.h"
#include "platform/system_error.h"

// The commands of netext-sim, one file each, and what they share. A command returns the one JSON
// value it prints; main writes it.
namespace netext_sim {

namespace json = platform::json;

// A call that is wrong in itself: exit 2, with the command's usage.
struct BadCall {
    std::string message;
};
// A call that could not be done: exit 1.
struct Failure {
    std::string message;
};

// The arguments after the command word: as text for the words and the values stored, as bytes for
// the paths.
class Arguments {
public:
    Arguments(std::vector<std::string> bytes);

    bool empty() const { return text_.empty(); }
    size_t size() const { return text_.size(); }
    const std::string& operator[](size_t index) const { return text_[index]; }
    const std::string& bytes(size_t index) const { return bytes_[index]; }

    // Takes "--name VALUE" out; everything else, negative numbers included, stays in place.
    std::optional<std::string> takeOption(const std::string& name);
    void expectCount(size_t count, const std::string& what) const;

private:
    std::vector<std::string> text_;
    std::vector<std::string> bytes_;
};

std::int64_t integer(const std::string& text, const char* what);
// DOMAIN CODE DESCRIPTION, starting at `first`.
platform::SystemError systemError(const Arguments& arguments, size_t first);
sim::FaultOperation operation(const std::string& name);
// Paths are bytes; what is printed must be text.
std::string shown(const std::string& path);
// The failure of a store that cannot be read, with the reason.
Failure unreadableStore(const sim::Root& root);

// Writes the one line of the command's answer; throws Failure when it cannot be written whole. A
// command calls it itself only when it goes on after its answer (hold).
void printLine(const json::Value& value);

// Runs work(State&) as one transaction on the root, made when missing, and gives its value. A
// BadCall or Failure it throws goes on as itself, and nothing of the work is written then; a
// failure of the state goes on as a SystemError.
template <class Work>
auto inTransaction(Work work)
{
    std::exception_ptr own;
    auto outcome = sim::transact(sim::Wait::bounded, [&](sim::State& state) {
        try {
            return work(state);
        } catch (const BadCall&) {
            own = std::current_exception();
            throw;
        } catch (const Failure&) {
            own = std::current_exception();
            throw;
        }
    });
    if (own) std::rethrow_exception(own);
    if (!outcome.ok()) throw outcome.error();
    return std::move(outcome.value());
}

// Runs work(State&) on the root as it reads now, without the lock, and writes nothing: a query
// never makes a bridge that only tries the lock find it busy. Failures as inTransaction's.
template <class Work>
auto inReading(Work work)
{
    std::optional<sim::State> state;
    try {
        state.emplace(sim::ensuredRoot());
    } catch (...) {
        throw sim::currentFailure();
    }
    try {
        return work(*state);
    } catch (const BadCall&) {
        throw;
    } catch (const Failure&) {
        throw;
    } catch (...) {
        throw sim::currentFailure();
    }
}

json::Value reset(Arguments arguments);
json::Value makeBundle(Arguments arguments);
json::Value profiles(Arguments arguments);
json::Value fault(Arguments arguments);
json::Value tunnel(Arguments arguments);
json::Value extension(Arguments arguments);
json::Value container(Arguments arguments);
json::Value provider(Arguments arguments);
json::Value hold(Arguments arguments);

}  // namespace netext_sim
