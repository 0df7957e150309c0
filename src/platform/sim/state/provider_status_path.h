#pragma once

#include <string>

#include "build_settings.h"

namespace sim {

// Where the stand-in provider reports its state, inside the app group's container.
inline std::string providerStatusDirectory()
{
    return std::string("Library/Application Support/") + build_settings::displayName;
}
inline constexpr const char* providerStatusFile = "provider-status.json";

inline std::string providerStatusPath(const std::string& container)
{
    return container + "/" + providerStatusDirectory() + "/" + providerStatusFile;
}

}  // namespace sim
