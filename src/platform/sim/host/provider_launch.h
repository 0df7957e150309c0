#pragma once

#include <chrono>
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

// The descriptor a launched provider finds its root on; NETEXT_SIM_ROOT names it, for messages.
inline constexpr int providerRootDescriptor = 3;

// Starts the program at the relative path below the root, detached as a system service would be:
// in a session of its own, in `/`, with a private pipe as its standard input, /dev/null as its
// output, the root's descriptor as descriptor 3 and no other descriptor of the caller's, so it
// never holds the caller's streams or directories. The program is opened through the root's
// descriptor, without following a link, and run from that open file (descriptor 4), so nothing
// swapped in by path afterwards can be run in its place.
std::optional<LaunchedProvider> launchDetached(int root, const std::string& rootPath, const std::string& program);

// How long a provider may take to read its launch document. One that is alive reads it at once;
// one that does not within this is stopped or hung.
inline constexpr std::chrono::seconds launchDocumentBound{5};

// Writes the launch document to the provider's pipe and closes it; the provider reads to the end.
// False when not all of it could be written within launchDocumentBound, or the pipe could not be
// closed.
bool sendLaunchDocument(LaunchedProvider& provider, std::string_view document);

// A token that tells a launch from every other: a provider from an old launch, or from before a
// reset, never takes a newer launch for its own. Positive, so that -1 can stand for none.
std::int64_t newLaunchToken();

}  // namespace sim
