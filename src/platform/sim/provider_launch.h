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

// Starts the program detached, in a session of its own, with a private pipe as its standard
// input and /dev/null as its output, so it never holds the caller's streams open.
std::optional<LaunchedProvider> launchDetached(const std::string& executable);

// Writes the bytes to the pipe and closes it; the provider reads them to the end. False when not
// all of them could be written.
bool handOver(LaunchedProvider& provider, std::string_view bytes);

}  // namespace sim
