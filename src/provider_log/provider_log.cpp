#include <array>
#include <chrono>
#include <memory>

#include "bridge/answer_texts.h"
#include "bridge/velmoray_network_bridge.h"
#include "platform/utf8.h"

namespace json = platform::json;

namespace {

// The provider is another process; a reply that never comes must not hold the caller forever.
constexpr auto replyBound = std::chrono::seconds(10);

}  // namespace

std::string VelmorayNetworkBridge::logType(const Payload& payload)
{
    static constexpr std::array<const char*, 3> logTypes = {"tun", "access", "error"};
    auto found = payload.find("type");
    if (found != payload.end() && found->second.is_string())
        for (const char* type : logTypes)
            if (found->second == type) return type;
    throw BridgeError{answer_texts::message("invalid-log-type")};
}

VelmorayNetworkBridge::Task<std::string>
VelmorayNetworkBridge::providerLog(const Manager& manager, const std::string& action, const std::string& type)
{
    auto& connection = manager->connection();
    if (!connection.isTunnelProviderSession()) throw BridgeError{answer_texts::message("session-unavailable")};
    std::string message = json::write(json::Value{{"action", action}, {"type", type}});

    // The reply, or none; the timer delivers none into the same hand-over when the provider is silent.
    platform::HandOver<std::optional<std::string>> replied;
    std::optional<platform::SystemError> error;
    if (!connection.sendProviderMessage(message, error, replied.deliverer())) {
        if (error) throw *error;
        throw BridgeError{answer_texts::message("session-unavailable")};
    }
    platform::MainLoop::shared().postAfter(replyBound, [replied] { replied.deliver(std::nullopt); });
    std::optional<std::string> reply = co_await replied;
    // Valid UTF-8 is already the text; checked in place, a log of many megabytes is never copied.
    if (!reply || !platform::utf8::isValid(*reply)) throw BridgeError{answer_texts::message("log-not-returned")};
    co_return std::move(*reply);
}
