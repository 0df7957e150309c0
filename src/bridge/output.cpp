#include "bridge/velmoray_network_bridge.h"
#include "platform/process.h"
#include "platform/utf8.h"

namespace json = platform::json;

namespace {

std::optional<std::string> errorText(json::Value object)
{
    object["ok"] = false;
    object["stage"] = VelmorayNetworkBridge::stage;
    try {
        return json::write(object);
    } catch (const platform::SystemError&) {
        // A text that is not UTF-8 cannot be written as it is; shown decoded, the answer still goes out.
    }
    for (auto& [key, value] : object.items())
        if (value.is_string()) value = platform::utf8::decodeLossy(value.get_ref<const std::string&>());
    try {
        return json::write(object);
    } catch (const platform::SystemError&) {
        return std::nullopt;
    }
}

[[noreturn]] void writeLineAndExit(const std::optional<std::string>& line)
{
    if (line) platform::process::writeStandardOutput(*line + "\n");
    platform::process::exit(1);
}

json::Value successObject(const std::string& command, VelmorayNetworkBridge::Result result)
{
    return {{"command", command}, {"ok", true}, {"result", std::move(result)}, {"stage", VelmorayNetworkBridge::stage}};
}

}  // namespace

std::string VelmorayNetworkBridge::successLine(const std::string& command, Result result)
{
    return json::write(successObject(command, std::move(result)));
}

std::optional<std::string> VelmorayNetworkBridge::errorLine(const BridgeError& error)
{
    return errorText({{"error", error.description()}});
}

std::optional<std::string> VelmorayNetworkBridge::errorLine(const platform::SystemError& error)
{
    return errorText({{"error", error.description}, {"errorDomain", error.domain}, {"errorCode", error.code}});
}

void VelmorayNetworkBridge::writeSuccess(const std::string& command, Result result)
{
    std::string line;
    try {
        // With its line feed, so a large answer is never copied to add one.
        line = json::writeLine(successObject(command, std::move(result)));
    } catch (const platform::SystemError& error) {
        writeError(error);
    }
    // One write for the whole line, so a reader never sees it without its end. An answer that did
    // not arrive whole is no success, though the work stays done; nothing is left to tell it with.
    if (!platform::process::writeStandardOutput(line)) platform::process::exit(1);
}

void VelmorayNetworkBridge::writeError(const BridgeError& error) { writeLineAndExit(errorLine(error)); }

void VelmorayNetworkBridge::writeError(const platform::SystemError& error) { writeLineAndExit(errorLine(error)); }
