#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The local socket between the simulated system and the running stand-in provider. The socket
// lives in the private root and the provider also checks the peer's user, so only the user who
// owns the root can talk to the provider.
namespace sim::channel {

// The socket is `name` in the directory, reached through its descriptor.
// A socket connected to the provider, or -1: its peer must be the caller's user and the process
// the system recorded as the provider, or the socket is someone else's.
int connectToProvider(int directory, const char* name, std::int64_t providerPid);
// A listening socket bound afresh in the directory, or -1.
int listenIn(int directory, const char* name);
void removeSocket(int directory, const char* name);
bool peerIsOwner(int fd);

// No exchange outlives the bridge that waits for it (its reply bound): a stalled peer holds the
// single-threaded provider, and with it every later message and its stop, no longer than that.
inline constexpr std::chrono::seconds exchangeBound{10};
// The largest frame, as large as the largest reply FILE: a longer one is refused when its length
// arrives, before any of it is read.
inline constexpr std::uint64_t largestFrame = 64 * 1024 * 1024;

// A frame is an 8-byte little-endian length followed by the bytes. Memory is taken only for the
// bytes that arrived, whatever length was announced. Each call ends by its deadline, or, for the
// provider's side, within the exchange bound.
bool sendFrame(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline);
std::optional<std::string> receiveFrame(int fd);
// A reply is one byte (0: no data, 1: data) and, with data, a frame.
bool sendReply(int fd, const std::optional<std::string>& reply);
// None when the provider gave no data, the exchange broke off or the deadline came first.
std::optional<std::string> receiveReply(int fd, std::chrono::steady_clock::time_point deadline);

// The system's side of one exchange: the message out and the reply in, both by the deadline. The
// socket is shut then, whatever came, so neither side goes on.
std::optional<std::string> exchange(int fd, std::string_view message, std::chrono::steady_clock::time_point deadline);

}  // namespace sim::channel
