#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json.h"

// The scripted behaviour of the provider, set by netext-sim.
namespace sim {

namespace json = platform::json;

// Who answers provider messages: the running provider, nobody (no data), the copied reply file,
// or no answer at all, so that the caller's own time limit shows.
enum class ProviderReply { live, none, file, silent };

const char* replyWord(ProviderReply reply);

struct Controls {
    static constexpr const char* fileName = "controls";
    static constexpr std::int64_t defaultConnectDelayMs = 300;
    // Past the bridge's every wait, so that a start that stays connecting can be shown, and no
    // further: a delay is a wait like any other.
    static constexpr std::int64_t longestConnectDelayMs = 3'600'000;

    ProviderReply providerReply = ProviderReply::live;
    // Makes the next start of the stand-in provider fail with this text.
    std::optional<std::string> providerFailStart;
    // How long each later start of the stand-in provider takes to connect.
    std::int64_t connectDelayMs = defaultConnectDelayMs;

    bool operator==(const Controls&) const = default;

    // Consumed by the start it applies to.
    std::optional<std::string> takeFailStart();

    json::Value write() const;
    static Controls read(const json::Value& value);
};

}  // namespace sim
