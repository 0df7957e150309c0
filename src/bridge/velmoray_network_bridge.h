#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge_error.h"
#include "platform/async_runtime.h"
#include "platform/json.h"
#include "platform/network_extension.h"
#include "platform/system_error.h"

class SystemExtensionActivation;

// The bridge: its entry, its shared state and all of its operations.
struct VelmorayNetworkBridge {
    using Payload = platform::json::Object;
    using Result = platform::json::Object;
    using Manager = platform::ne::TunnelProviderManager::Pointer;
    template <class T = void>
    using Task = platform::Task<T>;

    // Tunnel statuses by raw value.
    static constexpr int invalid = 0;
    static constexpr int disconnected = 1;
    static constexpr int connecting = 2;
    static constexpr int connected = 3;
    static constexpr int reasserting = 4;
    static constexpr int disconnecting = 5;

    // The last step that began; reported in every output.
    static std::string stage;
    static SystemExtensionActivation& activation();

    // Entry and outputs.
    static Task<> main();
    // Every payload member that some command reads. The rest of the payload is checked but never
    // built, so a huge member no command reads costs no memory.
    static const std::vector<std::string_view> payloadMembers;
    static Payload parsePayload(const std::string& input);
    // The output objects as their one line of text (without the line feed); the success line
    // throws the writer's error, the error line is none when even it cannot be written.
    static std::string successLine(const std::string& command, Result result);
    static std::optional<std::string> errorLine(const BridgeError& error);
    static std::optional<std::string> errorLine(const platform::SystemError& error);
    static void writeSuccess(const std::string& command, Result result);
    [[noreturn]] static void writeError(const BridgeError& error);
    [[noreturn]] static void writeError(const platform::SystemError& error);

    // Status report and the provider's status file.
    static const char* statusName(int status);
    static Result statusOutput(int status, const Manager& manager);
    static std::optional<platform::json::Object> providerDiagnostics();
    // A member of the status file (or of a provider configuration) read as one JSON type: a value
    // of another type counts as absent, and so does a number that is no whole 64-bit integer where one is read.
    static const platform::json::Value* typedMember(const platform::json::Object& object, const char* key,
                                                    bool (platform::json::Value::*is)() const noexcept);
    static std::optional<std::int64_t> integralMember(const platform::json::Object& object, const char* key);
    // Whether the status file was written for the start attempt begun at `since` (any attempt when none).
    static bool writtenSince(const platform::json::Object& file, std::optional<double> since);
    static Task<Result> statusCommand(const Payload& payload);

    // Manager lookup and persistence.
    static Task<Manager> loadManager(bool disableLegacyRules);
    static Task<> disableLegacyOnDemand(const Manager& manager);
    static Task<> save(const Manager& manager);
    static Task<> load(const Manager& manager);

    // Profile installation and the system extension.
    static void checkBundle();
    static Task<Manager> installProfile(const Payload& payload);
    // A payload entry read as an integer or as non-empty text, else the fallback.
    static std::int64_t payloadInteger(const platform::json::Value* entry, std::int64_t fallback);
    static std::string payloadString(const platform::json::Value* entry, const std::string& fallback);
    static Task<Result> installProfileCommand(const Payload& payload);

    // Tunnel control.
    static Task<Result> startCommand(const Payload& payload);
    static Task<Result> stopCommand(const Payload& payload);
    static Task<int> waitForStatus(const Manager& manager, int expected, std::optional<double> startedAt);
    static Task<std::string> startupFailure(const Manager& manager, int status, std::optional<double> since,
                                            bool includeSystemError);
    static std::optional<std::int64_t> profileRevision(const Manager& manager);

    // Provider log.
    static std::string logType(const Payload& payload);
    static Task<std::string> providerLog(const Manager& manager, const std::string& action, const std::string& type);
    static Task<Result> readLogCommand(const Payload& payload);
    static Task<Result> clearLogCommand(const Payload& payload);
};
