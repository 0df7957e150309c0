#pragma once

#include <optional>
#include <string>

#include "platform/json.h"

// The scripted behaviour of the provider, set by netext-sim.
namespace sim {

namespace json = platform::json;

// Who answers provider messages: the running provider, nobody (no data), the copied reply file,
// or no answer at all, so that the caller's own time limit shows.
enum class ProviderReply { live, none, file, silent };

struct Controls {
    static constexpr const char* fileName = "controls";

    ProviderReply providerReply = ProviderReply::live;
    // Makes the next start of the stand-in provider fail with this text.
    std::optional<std::string> providerFailStart;

    bool operator==(const Controls&) const = default;

    // Consumed by the start it applies to.
    std::optional<std::string> takeFailStart();

    json::Value write() const;
    static Controls read(const json::Value& value);
};

}  // namespace sim
