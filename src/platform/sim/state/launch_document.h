#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"

// What the system hands a provider it launches, over the provider's private pipe. The root
// travels in the provider's environment, which takes any bytes.
namespace sim {

struct LaunchDocument {
    std::int64_t launch = 0;
    std::string identifier;
    std::map<std::string, std::string> options;  // bytes
    std::optional<platform::json::Object> providerConfiguration;

    std::string write() const;
    // Throws platform::SystemError or std::exception for anything but a whole document.
    static LaunchDocument read(std::string_view bytes);
};

}  // namespace sim
