#include "bridge/velmoray_network_bridge.h"
#include "build_settings.h"
#include "platform/files.h"

std::optional<platform::json::Object> VelmorayNetworkBridge::providerDiagnostics()
{
    namespace files = platform::files;
    auto container = files::containerForAppGroup(build_settings::appGroupIdentifier);
    if (!container) return std::nullopt;
    std::string path = files::appendingPathComponent(
        *container, std::string("Library/Application Support/") + build_settings::displayName + "/provider-status.json");
    auto bytes = files::readWholeFile(path);
    if (!bytes) return std::nullopt;
    try {
        platform::json::Value document = platform::json::readObject(*bytes);
        if (!document.is_object()) return std::nullopt;
        return std::move(document.get_ref<platform::json::Object&>());
    } catch (const platform::SystemError&) {
        return std::nullopt;
    }
}
