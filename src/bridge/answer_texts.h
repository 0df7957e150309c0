#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/system_error.h"

// Every fixed text the bridge writes of its own, each once and by the id under which
// docs/answers.json describes it; a test holds the two together. The product's name stands as
// {displayName} and is filled in from the build settings when the text is written.
namespace answer_texts {

enum class Form {
    exact,   // the whole text
    prefix,  // the text begins with it, and the rest varies
    piece,   // a piece of a grammar: the id is the grammar's, a dot, and the piece's name
};

struct Text {
    std::string_view id;
    Form form;
    std::string_view text;
    // For a system error the bridge words itself; empty for a check of the bridge's own.
    std::string_view domain = {};
    std::int64_t code = 0;
};

inline constexpr auto all = std::to_array<Text>({
    {"input-not-object", Form::exact, "Bridge input must be a JSON object"},
    {"unknown-command", Form::prefix, "Unknown command: "},
    {"extension-missing", Form::exact,
     "Packet Tunnel system extension is missing; install the signed {displayName} app"},
    {"provisioning-profile-missing", Form::exact,
     "Network Extension provisioning profile is missing; install a signed {displayName} app"},
    {"restart-required", Form::exact, "Packet Tunnel update requires a macOS restart"},
    {"invalid-profile-configuration", Form::exact, "Invalid macOS Packet Tunnel profile configuration"},
    {"profile-not-installed", Form::exact, "{displayName} VPN profile is not installed"},
    {"runtime-config-missing", Form::exact, "Packet Tunnel runtime configuration is missing"},
    {"startup-failure.lead", Form::piece, "VPN did not connect; system status "},
    {"startup-failure.separator", Form::piece, "; "},
    {"startup-failure.phase", Form::piece, "phase "},
    {"startup-failure.provider", Form::piece, "provider "},
    {"startup-failure.stopReason", Form::piece, "stop reason "},
    {"startup-failure.systemError", Form::piece, "system error "},
    {"status-timeout.lead", Form::piece, "Timed out waiting for VPN status "},
    {"status-timeout.got", Form::piece, "; got "},
    {"invalid-log-type", Form::exact, "Invalid Packet Tunnel log type"},
    {"session-unavailable", Form::exact, "Packet Tunnel session is unavailable"},
    {"log-not-returned", Form::exact, "Packet Tunnel did not return its log"},
    {"start-refused", Form::exact, "The VPN could not be started.", "NEVPNErrorDomain", 1},
    {"out-of-memory", Form::exact, "Cannot allocate memory", "NSPOSIXErrorDomain", 12},
    {"unexpected-exception", Form::prefix, "The operation could not be completed: ", "NSCocoaErrorDomain", 256},
    {"unexpected-failure", Form::exact, "The operation could not be completed.", "NSCocoaErrorDomain", 256},
    // Not an answer: the one line of standard error, while the system waits for the user.
    {"approval-required", Form::exact, "system-extension.approval-required"},
});

// An id of the table, checked when the program is built: a text the table lacks does not compile.
class Id {
public:
    consteval Id(const char* id) : text_(find(id)) {}
    const Text& text() const { return text_; }

private:
    static consteval const Text& find(std::string_view id)
    {
        for (const Text& text : all)
            if (text.id == id) return text;
        throw "no such answer text";
    }
    const Text& text_;
};

// The text with the build settings in place of their placeholders.
std::string filled(std::string_view text);
inline std::string message(Id id) { return filled(id.text().text); }
// A system error the bridge words itself, with the table's domain and code.
platform::SystemError systemError(Id id, std::string_view detail = {});

}  // namespace answer_texts
