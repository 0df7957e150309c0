// The request payload as standard input brings it, through the dispatch's parsing, to the one line
// that the bridge writes; a slice of the same bytes serves as a command word outside the table.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/velmoray_network_bridge.h"
#include "fuzz_checks.h"

namespace {

using Bridge = VelmorayNetworkBridge;
namespace json = platform::json;
namespace utf8 = platform::utf8;

void checkBridgeErrorLine(const BridgeError& error)
{
    const auto line = Bridge::errorLine(error);
    fuzz::require(line.has_value(), "a BridgeError always has an error line", error.message);
    const json::Value back = fuzz::checkLine(*line, {"error", "ok", "stage"});
    fuzz::require(back["error"] == error.message, "the error line carries the message unchanged", *line);
    fuzz::require(back["ok"] == false && back["stage"] == Bridge::stage, "the error line has ok false and the stage",
                  *line);
}

void checkSystemErrorLine(const platform::SystemError& error)
{
    const auto line = Bridge::errorLine(error);
    fuzz::require(line.has_value(), "a reading failure always has an error line", error.description);
    const json::Value back = fuzz::checkLine(*line, {"error", "errorCode", "errorDomain", "ok", "stage"});
    fuzz::require(back["error"] == error.description, "the error line carries the description unchanged", *line);
    fuzz::require(back["errorDomain"] == error.domain && back["errorCode"].is_number_integer()
                      && back["errorCode"] == error.code,
                  "the error line carries domain and code", *line);
    fuzz::require(back["ok"] == false && back["stage"] == Bridge::stage, "the error line has ok false and the stage",
                  *line);
}

bool isReadMember(const std::string& key)
{
    const auto& members = Bridge::payloadMembers;
    return std::find(members.begin(), members.end(), key) != members.end();
}

void checkPayload(const std::string& input)
{
    // The full reader is the reference: dropping members must change nothing else.
    std::optional<json::Value> whole;
    std::optional<platform::SystemError> wholeError;
    if (!input.empty()) {
        try {
            whole = json::read(input);
        } catch (const platform::SystemError& error) {
            wholeError = error;
        }
    }
    // The whole document, dropped members and arrays included, as the writer would put it.
    if (whole) fuzz::checkRewrite(*whole);

    Bridge::Payload payload;
    try {
        payload = Bridge::parsePayload(input);
    } catch (const BridgeError& error) {
        fuzz::require(error.message == "Bridge input must be a JSON object",
                      "the only BridgeError of the parsing is the non-object one", error.message);
        fuzz::require(whole && !whole->is_object(), "only JSON that is not an object is refused as such");
        checkBridgeErrorLine(error);
        return;
    } catch (const platform::SystemError& error) {
        fuzz::require(error.domain == json::errorDomain && error.code == json::readErrorCode,
                      "a reading failure is NSCocoaErrorDomain 3840", error.domain + " " + std::to_string(error.code));
        fuzz::require(wholeError.has_value(), "the payload fails to read only where the full reader fails",
                      error.description);
        fuzz::require(error.description == wholeError->description,
                      "the payload's reading failure is the full reader's",
                      "payload: " + error.description + "\n  full:    " + wholeError->description);
        checkSystemErrorLine(error);
        return;
    }
    fuzz::require(!wholeError, "the payload reads wherever the full reader does", wholeError ? wholeError->description : "");
    if (input.empty()) {
        fuzz::require(payload.empty(), "empty input is the empty payload");
    } else {
        fuzz::require(whole->is_object(), "a payload comes only from a JSON object");
        const auto& members = whole->get_ref<const json::Object&>();
        for (const auto& [key, value] : payload)
            fuzz::require(isReadMember(key) && members.contains(key), "the payload holds only read members of the input",
                          key);
        for (const auto& [key, value] : members)
            if (isReadMember(key))
                fuzz::require(payload.contains(key) && payload.at(key) == value,
                              "the payload keeps every read member unchanged", key);
    }

    std::string line;
    try {
        line = Bridge::successLine("status", payload);
    } catch (const platform::SystemError& error) {
        fuzz::fail("every payload that reads can be written", error.description);
    }
    const json::Value back = fuzz::checkLine(line, {"command", "ok", "result", "stage"});
    fuzz::require(back["command"] == "status" && back["ok"] == true && back["stage"] == Bridge::stage,
                  "the success line has the command, ok true and the stage", line);
    fuzz::require(back["result"].is_object() && back["result"] == json::Value(payload),
                  "the success line's result is the payload", line);
}

void checkUnknownCommand(std::string_view bytes)
{
    const std::string word = utf8::decodeLossy(bytes);
    fuzz::require(utf8::isValid(word), "a decoded command word is valid UTF-8", word);
    checkBridgeErrorLine(BridgeError{"Unknown command: " + word});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    checkPayload(input);
    // The last byte picks how much of the front serves as the command word.
    const std::size_t wordLength = size == 0 ? 0 : std::min<std::size_t>(size - 1, data[size - 1]);
    checkUnknownCommand(std::string_view(input).substr(0, wordLength));
    return 0;
}
