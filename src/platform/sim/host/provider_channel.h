#pragma once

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

// A frame is an 8-byte little-endian length followed by the bytes. Each exchange must be done
// within the bridge's reply bound (10 s), the channel's only limit; memory is taken only for the
// bytes that arrived, whatever length was announced.
bool sendFrame(int fd, std::string_view bytes);
std::optional<std::string> receiveFrame(int fd);
// A reply is one byte (0: no data, 1: data) and, with data, a frame.
bool sendReply(int fd, const std::optional<std::string>& reply);
// None when the provider gave no data or the exchange broke off.
std::optional<std::string> receiveReply(int fd);

}  // namespace sim::channel
