#include <cctype>
#include <chrono>
#include <thread>

#include "command.h"
#include "platform/sim/state/atomic_file.h"

namespace netext_sim {

namespace {

// A hold is a wait like any other: it ends.
constexpr std::int64_t longestHoldMs = 3'600'000;

// SECONDS: digits, and a fraction of at most three digits.
std::chrono::milliseconds duration(const std::string& text)
{
    const BadCall wrong{"SECONDS must be a number of seconds from 0 to 3600, to the millisecond, not \"" + text + "\""};
    size_t point = text.find('.');
    std::string whole = text.substr(0, point);
    std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    auto digits = [](const std::string& part) {
        for (char c : part)
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        return true;
    };
    if (whole.empty() || whole.size() > 4 || !digits(whole) || !digits(fraction) || fraction.size() > 3 ||
        (point != std::string::npos && fraction.empty()))
        throw wrong;
    fraction.resize(3, '0');
    std::int64_t ms = std::stoll(whole) * 1000 + std::stoll(fraction);
    if (ms > longestHoldMs) throw wrong;
    return std::chrono::milliseconds(ms);
}

}  // namespace

json::Value hold(Arguments arguments)
{
    arguments.expectCount(2, "hold");
    const std::string& which = arguments[0];
    if (which != "store" && which != "install") throw BadCall{"hold needs store or install, not " + which};
    auto span = duration(arguments[1]);
    const char* name = which == "store" ? sim::names::lock : sim::names::installLock;
    sim::Root root = sim::ensuredRoot();
    // As every other taker of it waits.
    auto lock = sim::LockFile::acquire(root.fd(), name, sim::LockFile::defaultBound, root.shown());
    if (!lock) throw Failure{sim::LockFile::busyText(root.shown(name), sim::LockFile::defaultBound)};
    json::Value seconds = span.count() % 1000 == 0 ? json::Value(span.count() / 1000)
                                                   : json::Value(static_cast<double>(span.count()) / 1000);
    // Said while it holds the lock, so that a caller can wait for the line and know it is held.
    printLine({{"held", which}, {"lock", root.shown(name)}, {"seconds", seconds}});
    std::this_thread::sleep_for(span);
    return {};
}

}  // namespace netext_sim
