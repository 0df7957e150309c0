#pragma once

namespace platform::clock {

// The current time in seconds since 1970-01-01 UTC, with fraction.
double now();

}  // namespace platform::clock
