#pragma once

#include <stdexcept>

#include "platform/system_error.h"

namespace sim {

// The simulated state cannot be used at all: its root is not safe to trust, or its lock stayed
// taken past the bound.
class StateUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    // As every call that touches the state reports it: NEVPNErrorDomain 5, saying what is wrong.
    platform::SystemError systemError() const;
};

// The lock stayed taken past the bound: the state is there, only busy.
class StoreLocked : public StateUnavailable {
public:
    using StateUnavailable::StateUnavailable;
};

}  // namespace sim
