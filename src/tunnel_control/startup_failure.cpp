/*
 * Puts together the message for a tunnel that did not come up. The status always leads; the
 * provider's status file and the system's last disconnect error add to it when they have something
 * to say. waitForStatus throws the joined text as a BridgeError.
 */
#include "bridge/answer_texts.h"
#include "bridge/velmoray_network_bridge.h"

namespace json = platform::json;
using platform::HandOver;
using platform::SystemError;

VelmorayNetworkBridge::Task<std::string> VelmorayNetworkBridge::startupFailure(const Manager& manager, int status,
                                                                               std::optional<double> since,
                                                                               bool includeSystemError)
{
    std::vector<std::string> pieces;
    pieces.push_back(answer_texts::message("startup-failure.lead") + statusName(status) + " (" +
                     std::to_string(status) + ")");

    // Revision and time together tie the file to this attempt: without them, the phase or error of
    // an earlier run or an earlier profile could be reported as the cause.
    auto installed = profileRevision(manager);
    if (auto file = providerDiagnostics()) {
        // Absent on both sides counts as the same revision.
        if (writtenSince(*file, since) && integralMember(*file, "configRevision") == installed) {
            if (auto* phase = typedMember(*file, "phase", &json::Value::is_string))
                pieces.push_back(answer_texts::message("startup-failure.phase") + phase->get<std::string>());
            if (auto* lastError = typedMember(*file, "lastError", &json::Value::is_string))
                pieces.push_back(answer_texts::message("startup-failure.provider") + lastError->get<std::string>());
            // A stop reason is reported only beside the state disconnected; in another state the
            // number is left out.
            auto* state = typedMember(*file, "state", &json::Value::is_string);
            auto stopReason = integralMember(*file, "lastStopReason");
            if (state && *state == "disconnected" && stopReason)
                pieces.push_back(answer_texts::message("startup-failure.stopReason") + std::to_string(*stopReason));
        }
    }

    if (includeSystemError) {
        // The system answers through a callback, so the coroutine waits on a hand-over; an empty
        // answer adds no piece.
        HandOver<std::optional<SystemError>> fetched;
        manager->connection().fetchLastDisconnectError(fetched.deliverer());
        if (auto error = co_await fetched) {
            pieces.push_back(answer_texts::message("startup-failure.systemError") + error->domain + " (" +
                             std::to_string(error->code) + ")");
            pieces.push_back(error->description);
        }
    }

    const std::string separator = answer_texts::message("startup-failure.separator");
    std::string message;
    for (const auto& piece : pieces) {
        // The first piece is never empty, so three pieces get exactly two separators.
        if (!message.empty()) message += separator;
        message += piece;
    }
    co_return message;
}
