#pragma once

#include <cstdint>
#include <string>

namespace platform {

// An error reported by the system: it travels unchanged to the error output.
struct SystemError {
    std::string domain;
    std::int64_t code = 0;
    std::string description;

    bool operator==(const SystemError&) const = default;
};

}  // namespace platform
