#include "bridge/velmoray_network_bridge.h"
#include "build_settings.h"
#include "platform/app_group_container.h"

namespace {

// Far beyond any status a provider writes. A larger file, a sparse one or an endless one that
// someone linked there, counts as absent instead of taking the machine's memory on every status.
constexpr std::size_t statusFileLimit = std::size_t{128} << 20;

// The answer holds the file two levels down, and must stay within what a reader takes.
constexpr int statusFileDepth = platform::json::maximumDepth - 2;

}  // namespace

std::optional<platform::json::Object> VelmorayNetworkBridge::providerDiagnostics()
{
    auto bytes = platform::files::readAppGroupFile(build_settings::appGroupIdentifier,
                                                   std::string("Library/Application Support/") +
                                                       build_settings::displayName + "/provider-status.json",
                                                   statusFileLimit);
    if (!bytes) return std::nullopt;
    try {
        return platform::json::readTopLevelObject(*bytes, statusFileDepth);
    } catch (const platform::SystemError&) {
        return std::nullopt;
    }
}

const platform::json::Value* VelmorayNetworkBridge::typedMember(const platform::json::Object& object, const char* key,
                                                                bool (platform::json::Value::*is)() const noexcept)
{
    auto found = object.find(key);
    return found != object.end() && (found->second.*is)() ? &found->second : nullptr;
}

std::optional<std::int64_t> VelmorayNetworkBridge::integralMember(const platform::json::Object& object, const char* key)
{
    // By value, however the provider wrote it: 4.0 is 4. Beyond the signed 64-bit range a revision
    // or a stop reason is no integer the bridge can compare.
    const platform::json::Value* value = typedMember(object, key, &platform::json::Value::is_number);
    return value ? platform::json::integralValue(*value) : std::nullopt;
}

bool VelmorayNetworkBridge::writtenSince(const platform::json::Object& file, std::optional<double> since)
{
    const platform::json::Value* updatedAt = typedMember(file, "updatedAt", &platform::json::Value::is_number);
    return updatedAt && updatedAt->get<double>() >= since.value_or(0.0);
}
