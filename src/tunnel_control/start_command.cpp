/*
 * Starts the tunnel of the installed profile and answers only once its status is connected. The
 * payload's runtimeConfig object goes to the system as text in the start options. A missing
 * profile or config stops the command before the connection is touched.
 */
#include "bridge/answer_texts.h"
#include "bridge/velmoray_network_bridge.h"
#include "platform/clock.h"
#include "platform/secret_erase.h"

namespace json = platform::json;

VelmorayNetworkBridge::Task<VelmorayNetworkBridge::Result> VelmorayNetworkBridge::startCommand(const Payload& payload)
{
    Manager manager = co_await loadManager(true);
    if (!manager) throw BridgeError{answer_texts::message("profile-not-installed")};

    auto runtimeConfig = payload.find("runtimeConfig");
    if (runtimeConfig == payload.end() || !runtimeConfig->second.is_object() ||
        !json::isWritable(runtimeConfig->second))
        throw BridgeError{answer_texts::message("runtime-config-missing")};
    std::map<std::string, std::string> options = {{"runtimeConfig", json::write(runtimeConfig->second)}};

    // Taken before the start request, so that waitForStatus measures its grace period and the age
    // of the provider's file from this attempt.
    double startedAt = platform::clock::now();
    auto& connection = manager->connection();
    int status = connection.status();
    std::optional<platform::SystemError> error;
    // When the tunnel is already up or coming up, no start is sent and the command just joins the
    // wait.
    bool refused = false;
    if (status != connected && status != connecting && status != reasserting)
        refused = !connection.startVPNTunnel(options, error);
    // Handed over, or not needed: the system keeps its own copy.
    platform::secret::erase(options["runtimeConfig"]);
    // Thrown only after the erase, so a refused start clears the text as well.
    if (refused) throw error.value_or(answer_texts::systemError("start-refused"));
    co_await waitForStatus(manager, connected, startedAt);
    co_return statusOutput(connection.status(), manager);
}
