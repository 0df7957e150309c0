#pragma once

#include <string>

#include "build_settings.h"

namespace sim {

// Where the stand-in provider reports its state, inside the app group's container.
inline std::string providerStatusPath(const std::string& container)
{
    return container + "/Library/Application Support/" + build_settings::displayName + "/provider-status.json";
}

}  // namespace sim
