// netext-sim: the control of the simulated system, for tests, demos and the desktop
// application's own test suite. It prints one JSON line; a bad call exits 2, a failure 1.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "build_settings.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/process.h"
#include "platform/sim/atomic_file.h"
#include "platform/sim/directory_tree.h"
#include "platform/sim/provider_messages.h"
#include "platform/sim/sim_root.h"
#include "platform/sim/sim_state.h"
#include "platform/utf8.h"

namespace fs = std::filesystem;
namespace json = platform::json;
using Arguments = std::vector<std::string>;

namespace {

struct BadCall {
    std::string message;
};
struct Failure {
    std::string message;
};

const char* usage =
    "usage: netext-sim reset | make-bundle DIR | profiles [set] | fault OP DOMAIN CODE DESCRIPTION [--after N] |\n"
    "       fault clear [OP] | tunnel [--profile ID] [script N... | live | disconnect-error DOMAIN CODE DESCRIPTION | none] |\n"
    "       extension [policy complete|approval|reboot|fail DOMAIN CODE DESCRIPTION | approve | deny] |\n"
    "       container [create | remove] | provider [reply none|live|FILE | fail-start TEXT|none]\n";

const std::vector<std::string> faultOperations = {"load-all-preferences", "save-preferences", "reload-preferences",
                                                  "start-tunnel", "send-provider-message"};

void print(const json::Value& value) { std::cout << json::write(value) << "\n"; }

std::int64_t number(const std::string& text, const char* what)
{
    std::int64_t value = 0;
    auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (problem != std::errc() || end != text.data() + text.size())
        throw BadCall{std::string(what) + " must be an integer, not \"" + text + "\""};
    return value;
}

// Takes "--name VALUE" out of the arguments; everything else, negative numbers included, stays.
std::optional<std::string> takeOption(Arguments& arguments, const std::string& name)
{
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] != name) continue;
        if (i + 1 >= arguments.size()) throw BadCall{name + " needs a value"};
        std::string value = arguments[i + 1];
        arguments.erase(arguments.begin() + static_cast<long>(i), arguments.begin() + static_cast<long>(i) + 2);
        return value;
    }
    return std::nullopt;
}

void expectCount(const Arguments& arguments, size_t count)
{
    if (arguments.size() != count) throw BadCall{"wrong number of arguments"};
}

json::Value errorObject(const Arguments& arguments, size_t first)
{
    return sim::errorRecord({arguments[first], number(arguments[first + 1], "CODE"), arguments[first + 2]});
}

std::string programBeside(const char* name)
{
    return (fs::read_symlink("/proc/self/exe").parent_path() / name).string();
}

void reset(Arguments arguments)
{
    expectCount(arguments, 0);
    std::string root = sim::rootPath();
    sim::LockedRoot locked(root);
    locked.reconcileProvider();
    const json::Value& provider = locked.provider();
    if (provider.contains("pid") &&
        sim::processAlive(provider["pid"].get<std::int64_t>(), provider.value("startTime", std::int64_t{-1})))
        ::kill(static_cast<pid_t>(provider["pid"].get<std::int64_t>()), SIGKILL);
    // The lock file stays so that processes waiting on it keep one lock.
    for (const auto& entry : fs::directory_iterator(root))
        if (entry.path().filename() != "lock") sim::removeTree(entry.path().string());
    locked.discard();
    print({{"root", sim::displayPath(root)}});
}

void makeBundle(Arguments arguments)
{
    expectCount(arguments, 1);
    fs::path directory = fs::absolute(arguments[0]);
    fs::create_directories(directory);
    if (!fs::is_empty(directory)) throw Failure{directory.string() + " is not empty"};
    fs::path app = directory / (std::string(build_settings::displayName) + ".app");
    std::string extension = build_settings::packetTunnelBundleIdentifier;
    fs::path macos = app / "Contents/MacOS";
    fs::path extensionMacos = app / "Contents/Library/SystemExtensions" / (extension + ".systemextension") / "Contents/MacOS";
    fs::create_directories(macos);
    fs::create_directories(extensionMacos);
    fs::copy_file(programBeside("VelmorayNetworkBridge"), macos / "VelmorayNetworkBridge");
    fs::copy_file(programBeside("velmoray-packet-tunnel"), extensionMacos / extension);
    sim::writeFileAtomically((app / "Contents/embedded.provisionprofile").string(),
                             "simulated provisioning profile for " + std::string(build_settings::appIdentifier) + "\n");
    print({{"bridge", fs::canonical(macos / "VelmorayNetworkBridge").string()}});
}

void profiles(Arguments arguments)
{
    if (arguments.empty()) {
        sim::LockedRoot locked;
        const auto& list = locked.configurations();
        if (!list) throw Failure{"the saved configurations cannot be read: " + sim::preferencesPath(locked.root())};
        return print(*list);
    }
    if (arguments[0] != "set") throw BadCall{"unknown profiles command: " + arguments[0]};
    expectCount(arguments, 1);
    // Read and checked before the lock is taken: a writer that is slow to close its end must not
    // hold up every bridge.
    json::Value list;
    try {
        list = json::read(platform::process::readStandardInputToEnd());
    } catch (const platform::SystemError& error) {
        throw BadCall{"standard input is not JSON: " + error.description};
    }
    if (!list.is_array()) throw BadCall{"standard input must be a JSON array of configurations"};
    std::set<std::string> identifiers;
    for (auto& entry : list) {
        if (entry.is_object() && !entry.contains("identifier")) entry["identifier"] = sim::newIdentifier();
        if (auto problem = sim::configurationProblem(entry)) throw BadCall{*problem};
        // Saves and connections find a configuration by its identifier, so it must be unique.
        const std::string& identifier = entry["identifier"].get_ref<const std::string&>();
        if (!identifiers.insert(identifier).second) throw BadCall{"identifier \"" + identifier + "\" is given twice"};
    }
    sim::LockedRoot locked;
    locked.storeConfigurations(list);
    print(list);
}

void fault(Arguments arguments)
{
    sim::LockedRoot locked;
    json::Value& faults = locked.section("faults");
    if (!arguments.empty() && arguments[0] == "clear") {
        if (arguments.size() > 2) throw BadCall{"wrong number of arguments"};
        if (arguments.size() == 2) {
            // A misspelt operation would otherwise leave the fault in force without a word.
            if (std::find(faultOperations.begin(), faultOperations.end(), arguments[1]) == faultOperations.end())
                throw BadCall{"unknown operation: " + arguments[1]};
            faults.erase(arguments[1]);
        } else {
            faults = json::Value::object();
        }
    } else {
        auto after = takeOption(arguments, "--after");
        expectCount(arguments, 4);
        if (std::find(faultOperations.begin(), faultOperations.end(), arguments[0]) == faultOperations.end())
            throw BadCall{"unknown operation: " + arguments[0]};
        json::Value set = errorObject(arguments, 1);
        set["after"] = after ? number(*after, "--after") : 0;
        if (set["after"].get<std::int64_t>() < 0) throw BadCall{"--after must not be negative"};
        faults[arguments[0]] = set;
    }
    print({{"faults", faults}});
}

void tunnel(Arguments arguments)
{
    auto profile = takeOption(arguments, "--profile");
    sim::LockedRoot locked;
    if (!profile) profile = locked.packetTunnelConfiguration();
    if (!profile) throw Failure{"no saved configuration of the Packet Tunnel; give --profile ID"};
    json::Value& record = locked.connection(*profile);
    if (!arguments.empty()) {
        const std::string& action = arguments[0];
        if (action == "script") {
            if (arguments.size() < 2) throw BadCall{"tunnel script needs at least one status"};
            json::Value script = json::Value::array();
            for (size_t i = 1; i < arguments.size(); ++i) {
                std::int64_t value = number(arguments[i], "N");
                if (value < INT32_MIN || value > INT32_MAX) throw BadCall{"N is out of range: " + arguments[i]};
                script.push_back(value);
            }
            record["script"] = script;
        } else if (action == "live") {
            expectCount(arguments, 1);
            record["script"] = json::Value::array();
        } else if (action == "disconnect-error") {
            if (arguments.size() == 2 && arguments[1] == "none")
                record["disconnectError"] = nullptr;
            else if (arguments.size() == 4)
                record["disconnectError"] = errorObject(arguments, 1);
            else
                throw BadCall{"tunnel disconnect-error needs DOMAIN CODE DESCRIPTION or none"};
        } else {
            throw BadCall{"unknown tunnel command: " + action};
        }
    }
    locked.reconcileProvider();
    const json::Value& script = record["script"];
    print({{"status", script.is_array() && !script.empty() ? script.front() : record["status"]},
           {"startCalls", record["startCalls"]},
           {"stopCalls", record["stopCalls"]},
           {"lastStartOptions", record["lastStartOptions"]}});
}

void extension(Arguments arguments)
{
    sim::LockedRoot locked;
    json::Value& extensions = locked.section("extensions");
    if (!arguments.empty()) {
        const std::string& action = arguments[0];
        if (action == "policy") {
            if (arguments.size() == 2 && (arguments[1] == "complete" || arguments[1] == "approval" || arguments[1] == "reboot"))
                extensions["policy"] = {{"kind", arguments[1]}};
            else if (arguments.size() == 5 && arguments[1] == "fail") {
                json::Value policy = errorObject(arguments, 2);
                policy["kind"] = "fail";
                extensions["policy"] = policy;
            } else
                throw BadCall{"extension policy needs complete, approval, reboot or fail DOMAIN CODE DESCRIPTION"};
        } else if (action == "approve" || action == "deny") {
            expectCount(arguments, 1);
            json::Value& pending = extensions["pending"];
            if (!pending.is_object() || !pending["decision"].is_null()) throw Failure{"no activation request is pending"};
            pending["decision"] = action;
        } else {
            throw BadCall{"unknown extension command: " + action};
        }
    }
    const json::Value& pending = extensions["pending"];
    print({{"activated", extensions["activated"].is_array() ? extensions["activated"] : json::Value::array()},
           {"pending", pending.is_object() ? json::Value{{"identifier", pending["identifier"]}} : json::Value()},
           {"requests", extensions.value("requests", 0)},
           {"replacementAnswers",
            extensions["replacementAnswers"].is_array() ? extensions["replacementAnswers"] : json::Value::array()}});
}

void container(Arguments arguments)
{
    sim::LockedRoot locked;
    std::string path = sim::groupContainerPath(locked.root(), build_settings::appGroupIdentifier);
    if (!arguments.empty()) {
        expectCount(arguments, 1);
        if (arguments[0] == "create")
            sim::makeDirectories(path, 0700);
        else if (arguments[0] == "remove")
            sim::removeTree(path);
        else
            throw BadCall{"unknown container command: " + arguments[0]};
    }
    print({{"path", sim::displayPath(path)}, {"exists", fs::is_directory(path)}});
}

void provider(Arguments arguments)
{
    sim::LockedRoot locked;
    json::Value& controls = locked.section("controls");
    if (!arguments.empty()) {
        const std::string& action = arguments[0];
        expectCount(arguments, 2);
        if (action == "reply") {
            if (arguments[1] == "none" || arguments[1] == "live") {
                controls["providerReply"] = arguments[1];
            } else {
                auto bytes = platform::files::readWholeFile(arguments[1]);
                if (!bytes) throw Failure{"cannot read " + arguments[1]};
                sim::writeFileAtomically(sim::providerReplyPath(locked.root()), *bytes);
                controls["providerReply"] = "file";
            }
        } else if (action == "fail-start") {
            if (arguments[1] == "none")
                controls.erase("providerFailStart");
            else
                controls["providerFailStart"] = arguments[1];
        } else {
            throw BadCall{"unknown provider command: " + action};
        }
    }
    locked.reconcileProvider();
    const json::Value& record = locked.provider();
    bool running = record.contains("pid");
    print({{"running", running},
           {"pid", running ? record["pid"] : json::Value()},
           {"messages", sim::providerMessages(locked.root())}});
}

}  // namespace

int main(int argc, char** argv)
{
    Arguments arguments;
    for (int i = 1; i < argc; ++i) arguments.push_back(platform::utf8::decodeLossy(argv[i]));
    const std::vector<std::pair<std::string, std::function<void(Arguments)>>> commands = {
        {"reset", reset},       {"make-bundle", makeBundle}, {"profiles", profiles}, {"fault", fault},
        {"tunnel", tunnel},     {"extension", extension},    {"container", container}, {"provider", provider}};
    try {
        if (arguments.empty()) throw BadCall{"a command is needed"};
        for (const auto& [name, run] : commands)
            if (arguments[0] == name) {
                run(Arguments(arguments.begin() + 1, arguments.end()));
                return 0;
            }
        throw BadCall{"unknown command: " + arguments[0]};
    } catch (const BadCall& problem) {
        std::cerr << "netext-sim: " << problem.message << "\n" << usage;
        return 2;
    } catch (const Failure& problem) {
        std::cerr << "netext-sim: " << problem.message << "\n";
        return 1;
    } catch (const std::exception& problem) {
        // Paths in the text are bytes; the message shows them decoded.
        std::cerr << "netext-sim: " << platform::utf8::decodeLossy(problem.what()) << "\n";
        return 1;
    } catch (const platform::SystemError& problem) {
        std::cerr << "netext-sim: " << problem.description << "\n";
        return 1;
    }
}
