// The provider's answer as it comes off the socket: through the reply framing, against the
// framing written out apart here; then the reply bytes (and the input itself, taken as reply
// bytes) through the UTF-8 decoding, against a reference decoder written apart from the one in
// the platform layer, and on to the read-log success line.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "bridge/velmoray_network_bridge.h"
#include "fuzz_checks.h"
#include "platform/sim/host/provider_channel.h"
#include "platform/write_all.h"

namespace {

using Bridge = VelmorayNetworkBridge;
namespace json = platform::json;
namespace utf8 = platform::utf8;

// Length of the well-formed sequence at `at` by decoding its code point, or 0.
std::size_t wellFormedLength(std::string_view bytes, std::size_t at)
{
    const auto lead = static_cast<unsigned char>(bytes[at]);
    std::size_t length;
    char32_t point;
    char32_t smallest;
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, point = lead & 0x1F, smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, point = lead & 0x0F, smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, point = lead & 0x07, smallest = 0x10000;
    } else {
        return 0;
    }
    if (bytes.size() - at < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(bytes[at + i]);
        if ((next & 0xC0) != 0x80) return 0;
        point = (point << 6) | (next & 0x3F);
    }
    if (point < smallest || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
    return length;
}

// Whether the `length` bytes from `at` on (two or more) begin some well-formed sequence. Only the
// second byte has a range of its own, so padding with continuation bytes decides it.
bool beginsWellFormed(std::string_view bytes, std::size_t at, std::size_t length)
{
    std::string candidate(bytes.substr(at, length));
    candidate.resize(4, '\x80');
    for (std::size_t total = length; total <= 4; ++total)
        if (wellFormedLength(std::string_view(candidate).substr(0, total), 0) == total) return true;
    return false;
}

std::string referenceLossy(std::string_view bytes)
{
    std::string text;
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (const std::size_t length = wellFormedLength(bytes, at)) {
            text.append(bytes.substr(at, length));
            at += length;
            continue;
        }
        // The maximal subpart: the longest start that some well-formed sequence begins with.
        std::size_t part = 1;
        while (part < 3 && at + part < bytes.size() && beginsWellFormed(bytes, at, part + 1)) ++part;
        text.append("\xEF\xBF\xBD");
        at += part;
    }
    return text;
}

bool referenceValid(std::string_view bytes)
{
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = wellFormedLength(bytes, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

// A flag byte of 1, an 8-byte little-endian length and that many bytes make a reply; anything
// else, a short frame and one longer than the largest included, is none.
std::optional<std::string> referenceReply(std::string_view wire)
{
    if (wire.size() < 9 || wire[0] != 1) return std::nullopt;
    std::uint64_t length = 0;
    for (int i = 0; i < 8; ++i) length |= std::uint64_t{static_cast<unsigned char>(wire[1 + i])} << (8 * i);
    if (length > sim::channel::largestFrame || length > wire.size() - 9) return std::nullopt;
    return std::string(wire.substr(9, static_cast<std::size_t>(length)));
}

// The bytes as the provider's side of the socket sent them, then closed.
std::optional<std::string> receivedReply(std::string_view wire)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) fuzz::fail("a socket pair can be made");
    auto send = [&] {
        platform::io::sendAll(ends[1], wire, std::chrono::steady_clock::now() + std::chrono::seconds(10));
        ::shutdown(ends[1], SHUT_WR);
    };
    // The socket buffer holds a short input whole; a longer one needs a writer of its own.
    std::optional<std::thread> writer;
    if (wire.size() <= 64 * 1024)
        send();
    else
        writer.emplace(send);
    std::optional<std::string> reply =
        sim::channel::receiveReply(ends[0], std::chrono::steady_clock::now() + std::chrono::seconds(10));
    if (writer) writer->join();
    ::close(ends[0]);
    ::close(ends[1]);
    return reply;
}

// The bytes as a provider's reply text.
void checkReplyText(std::string_view bytes)
{
    const bool valid = utf8::isValid(bytes);
    fuzz::require(valid == referenceValid(bytes), "isValid agrees with the reference decoder");

    const std::optional<std::string> strict = utf8::decodeStrict(bytes);
    fuzz::require(strict.has_value() == valid, "decodeStrict gives text exactly for valid UTF-8");
    if (strict) fuzz::require(*strict == bytes, "decodeStrict returns valid bytes unchanged");

    const std::string lossy = utf8::decodeLossy(bytes);
    fuzz::require(utf8::isValid(lossy), "decodeLossy yields valid UTF-8");
    if (valid) fuzz::require(lossy == bytes, "decodeLossy returns valid bytes unchanged");
    fuzz::require(lossy == referenceLossy(bytes), "decodeLossy replaces each maximal ill-formed part by one U+FFFD");

    // The writer must refuse exactly the text that the strict decoding refuses.
    std::optional<std::string> line;
    try {
        line = Bridge::successLine("read-log", {{"log", std::string(bytes)}});
    } catch (const platform::SystemError& error) {
        fuzz::require(!valid, "valid text can always be written", error.description);
        fuzz::require(error.domain == json::errorDomain && error.code == json::writeErrorCode,
                      "the writer refuses text with NSCocoaErrorDomain 3851");
    }
    if (!valid) {
        fuzz::require(!line.has_value(), "the writer refuses text that is not valid UTF-8");
        return;
    }
    const json::Value back = fuzz::checkLine(*line, {"command", "ok", "result", "stage"});
    const json::Value& result = back["result"];
    fuzz::require(result.is_object() && result.size() == 1 && result.contains("log") && result["log"].is_string(),
                  "the read-log result holds only the log text", *line);
    fuzz::require(result["log"].get_ref<const std::string&>() == bytes, "the log text comes back exactly", *line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view wire(reinterpret_cast<const char*>(data), size);
    const std::optional<std::string> reply = receivedReply(wire);
    const std::optional<std::string> expected = referenceReply(wire);
    fuzz::require(reply.has_value() == expected.has_value(), "a reply is framed exactly when the framing says so");
    if (reply) fuzz::require(*reply == *expected, "the framed reply comes out exactly");

    checkReplyText(wire);
    if (reply) checkReplyText(*reply);
    return 0;
}
