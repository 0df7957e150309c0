#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

struct LaunchedProvider {
    std::int64_t pid = -1;
    std::int64_t startTime = -1;
    int input = -1;  // the write end of the provider's private pipe
};

// Starts the program for the root, detached as a system service would be: in a session of its
// own, in `/`, with a private pipe as its standard input, /dev/null as its output and no other
// descriptor of the caller's, so it never holds the caller's streams or directories. It finds the
// root in NETEXT_SIM_ROOT, which takes any bytes.
std::optional<LaunchedProvider> launchDetached(const std::string& executable, const std::string& root);

// Writes the launch document to the provider's pipe and closes it; the provider reads to the end.
// False when not all of it could be written, or the pipe could not be closed.
bool sendLaunchDocument(LaunchedProvider& provider, std::string_view document);

// A token that tells a launch from every other: a provider from an old launch, or from before a
// reset, never takes a newer launch for its own. Positive, so that -1 can stand for none.
std::int64_t newLaunchToken();

}  // namespace sim
