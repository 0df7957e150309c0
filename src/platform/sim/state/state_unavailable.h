#pragma once

#include <stdexcept>

// The simulated state cannot be used at all: there is no root, or it is not safe to trust. A
// transaction reports it as NEVPNErrorDomain 5, saying what is wrong.
namespace sim {

class StateUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace sim
