/*
 * Prints, arms or clears the simulated system's faults. The words are first parsed into a `change`
 * function, and only then does one transaction apply it and return the resulting list. A bad call
 * therefore throws before the transaction starts.
 */
#include <functional>

#include "command.h"

namespace netext_sim {

namespace {

std::int64_t count(const std::optional<std::string>& text, const char* option, std::int64_t least)
{
    // `text` must hold a value; callers test the option first.
    std::int64_t value = integer(*text, option);
    if (value < least) throw BadCall{std::string(option) + " must be at least " + std::to_string(least)};
    return value;
}

}  // namespace

json::Value fault(Arguments arguments)
{
    std::function<void(sim::Faults&)> change;
    if (arguments.empty()) {
        // A read writes no state.
        return {{"faults", sim::readRecord<sim::Faults>(sim::ensuredRoot()).write()}};
    }
    if (arguments[0] == "clear") {
        if (arguments.size() > 2) throw BadCall{"fault clear: wrong number of arguments"};
        if (arguments.size() == 2)
            change = [cleared = operation(arguments[1])](sim::Faults& faults) { faults.armed.erase(cleared); };
        else
            change = [](sim::Faults& faults) { faults.armed.clear(); };
    } else {
        // Options come out before the words are counted: `start-tunnel refuse --after 2` shrinks
        // to two words and is seen as a refusal.
        auto after = arguments.takeOption("--after");
        auto times = arguments.takeOption("--times");
        const bool refusal = arguments.size() == 2 && arguments[1] == "refuse";
        if (!refusal) arguments.expectCount(4, "fault");
        sim::FaultOperation armed = operation(arguments[0]);
        // systemError always carries the words given, so only this form can store the domainless
        // error, and only for operations that accept it.
        if (refusal && !sim::refusableWithoutError(armed))
            throw BadCall{"only start-tunnel and send-provider-message can be refused without an error"};
        // A refusal is stored as an error without a domain, the form the calls know.
        sim::Fault set{refusal ? platform::SystemError{} : systemError(arguments, 1),
                       after ? count(after, "--after", 0) : 0,
                       times ? std::optional(count(times, "--times", 1)) : std::nullopt};
        // Assignment replaces a fault already armed for the operation, its counts included.
        change = [armed, set](sim::Faults& faults) { faults.armed[armed] = set; };
    }
    return inTransaction([&](sim::State& state) -> json::Value {
        change(state.faults());
        return {{"faults", state.faults().write()}};
    });
}

}  // namespace netext_sim
