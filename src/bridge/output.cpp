#include "bridge/velmoray_network_bridge.h"
#include "platform/process.h"

namespace json = platform::json;

namespace {

[[noreturn]] void writeErrorObject(json::Value object)
{
    object["ok"] = false;
    object["stage"] = VelmorayNetworkBridge::stage;
    std::string text;
    try {
        text = json::write(object);
    } catch (const platform::SystemError&) {
        platform::process::exit(1);
    }
    platform::process::writeStandardOutput(text);
    platform::process::writeStandardOutput("\n");
    platform::process::exit(1);
}

}  // namespace

void VelmorayNetworkBridge::writeSuccess(const std::string& command, Result result)
{
    json::Value object = {{"command", command}, {"ok", true}, {"result", std::move(result)}, {"stage", stage}};
    std::string text;
    try {
        text = json::write(object);
    } catch (const platform::SystemError& error) {
        writeError(error);
    }
    platform::process::writeStandardOutput(text);
    platform::process::writeStandardOutput("\n");
}

void VelmorayNetworkBridge::writeError(const BridgeError& error)
{
    writeErrorObject({{"error", error.description()}});
}

void VelmorayNetworkBridge::writeError(const platform::SystemError& error)
{
    writeErrorObject({{"error", error.description}, {"errorDomain", error.domain}, {"errorCode", error.code}});
}
