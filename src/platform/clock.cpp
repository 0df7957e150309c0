#include "platform/clock.h"

#include <chrono>

namespace platform::clock {

double now()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace platform::clock
