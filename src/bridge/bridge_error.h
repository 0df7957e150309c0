#pragma once

#include <string>

// The bridge's own failure: one message, and no domain or code of its own.
struct BridgeError {
    std::string message;

    const std::string& description() const { return message; }
};
