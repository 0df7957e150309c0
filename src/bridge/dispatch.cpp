#include <array>
#include <new>
#include <system_error>

#include "bridge/answer_texts.h"
#include "bridge/velmoray_network_bridge.h"
#include "platform/process.h"
#include "platform/secret_erase.h"

namespace json = platform::json;

std::string VelmorayNetworkBridge::stage = "initializing";

namespace {

using Handler = VelmorayNetworkBridge::Task<VelmorayNetworkBridge::Result> (*)(const VelmorayNetworkBridge::Payload&);

struct Command {
    const char* word;
    Handler handler;
};

// Compared in this order; the first operation of each handler is its manager lookup, except for
// install-profile, which checks the app bundle first.
constexpr std::array<Command, 6> commandTable = {{
    {"install-profile", &VelmorayNetworkBridge::installProfileCommand},
    {"start", &VelmorayNetworkBridge::startCommand},
    {"stop", &VelmorayNetworkBridge::stopCommand},
    {"read-log", &VelmorayNetworkBridge::readLogCommand},
    {"clear-log", &VelmorayNetworkBridge::clearLogCommand},
    {"status", &VelmorayNetworkBridge::statusCommand},
}};

}  // namespace

const std::vector<std::string_view> VelmorayNetworkBridge::payloadMembers = {
    "schemaVersion", "appGroupID", "configRevision", "localizedDescription",  // install-profile
    "runtimeConfig",                                                          // start
    "type",                                                                   // read-log, clear-log
};

VelmorayNetworkBridge::Payload VelmorayNetworkBridge::parsePayload(const std::string& input)
{
    if (input.empty()) return {};
    json::Value value = json::readKeeping(input, payloadMembers);
    if (!value.is_object()) throw BridgeError{answer_texts::message("input-not-object")};
    return std::move(value.get_ref<json::Object&>());
}

VelmorayNetworkBridge::Task<> VelmorayNetworkBridge::main()
{
    try {
        const auto& arguments = platform::process::arguments();
        std::string word = arguments.size() > 1 ? arguments[1] : "status";
        Payload payload;
        {
            std::string input = platform::process::readStandardInputToEnd();
            // Whether it parses or not, the input's bytes (a runtime configuration's secrets) go.
            struct EraseInput {
                std::string& bytes;
                ~EraseInput() { platform::secret::erase(bytes); }
            } eraseInput{input};
            payload = parsePayload(input);
        }
        const Command* command = nullptr;
        for (const auto& candidate : commandTable)
            if (word == candidate.word) {
                command = &candidate;
                break;
            }
        if (!command) throw BridgeError{answer_texts::message("unknown-command") + word};
        stage = command->word;
        Result result = co_await command->handler(payload);
        for (auto& member : payload) platform::secret::erase(member.second);
        writeSuccess(command->word, std::move(result));
    } catch (const BridgeError& error) {
        writeError(error);
    } catch (const platform::SystemError& error) {
        writeError(error);
    } catch (const std::bad_alloc&) {
        writeError(answer_texts::systemError("out-of-memory"));
    } catch (const std::system_error& problem) {
        // A resource the system refused (a thread, a lock) is its errno, as an allocation is; the
        // text is the errno's own, as what() may carry anything.
        const std::error_code& code = problem.code();
        if (code.category() == std::generic_category() || code.category() == std::system_category())
            writeError(platform::SystemError{"NSPOSIXErrorDomain", code.value(), code.message()});
        writeError(answer_texts::systemError("unexpected-exception", problem.what()));
    } catch (const std::exception& problem) {
        writeError(answer_texts::systemError("unexpected-exception", problem.what()));
    } catch (...) {
        // Whatever was thrown, the run still ends with its one answer line.
        writeError(answer_texts::systemError("unexpected-failure"));
    }
}
