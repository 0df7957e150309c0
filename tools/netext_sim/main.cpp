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
#include "platform/sim/extension_activation.h"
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

platform::SystemError errorFrom(const Arguments& arguments, size_t first)
{
    return {arguments[first], number(arguments[first + 1], "CODE"), arguments[first + 2]};
}

sim::FaultOperation operation(const std::string& name)
{
    // A misspelt operation would otherwise leave the fault in force without a word.
    auto known = sim::parseOperation(name);
    if (!known) throw BadCall{"unknown operation: " + name};
    return *known;
}

// Paths are bytes; what is printed must be text.
std::string shown(const std::string& path) { return platform::utf8::decodeLossy(path); }

std::string programBeside(const char* name)
{
    return (fs::read_symlink("/proc/self/exe").parent_path() / name).string();
}

void reset(Arguments arguments, const Arguments&)
{
    expectCount(arguments, 0);
    std::string root = sim::rootPath();
    sim::LockedRoot locked(root);
    locked.reconcileProvider();
    const sim::ProviderRecord& provider = locked.tunnel().provider;
    if (provider.running() && sim::processAlive(*provider.pid, provider.startTime))
        ::kill(static_cast<pid_t>(*provider.pid), SIGKILL);
    // The lock file stays so that processes waiting on it keep one lock.
    for (const auto& entry : fs::directory_iterator(root))
        if (entry.path().filename() != "lock") sim::removeTree(entry.path().string());
    locked.discard();
    print({{"root", sim::displayPath(root)}});
}

void makeBundle(Arguments arguments, const Arguments& bytes)
{
    expectCount(arguments, 1);
    fs::path directory = fs::absolute(bytes[0]);
    fs::create_directories(directory);
    if (!fs::is_empty(directory)) throw Failure{shown(directory.string()) + " is not empty"};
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
    print({{"bridge", shown(fs::canonical(macos / "VelmorayNetworkBridge").string())}});
}

json::Value written(const std::vector<sim::SavedConfiguration>& list)
{
    json::Value entries = json::Value::array();
    for (const auto& configuration : list) entries.push_back(configuration.write());
    return entries;
}

void profiles(Arguments arguments, const Arguments&)
{
    if (arguments.empty()) {
        std::string root = sim::rootPath();
        sim::ensureRoot(root);
        auto stored = sim::readPreferences(root);
        if (!stored) throw Failure{"the saved configurations cannot be read: " + shown(sim::preferencesPath(root))};
        return print(written(stored->configurations));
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
    std::vector<sim::SavedConfiguration> configurations;
    configurations.reserve(list.size());
    for (auto& entry : list) {
        if (entry.is_object() && !entry.contains("identifier")) entry["identifier"] = sim::newIdentifier();
        if (auto problem = sim::configurationProblem(entry)) throw BadCall{*problem};
        // Saves and connections find a configuration by its identifier, so it must be unique.
        const std::string& identifier = entry["identifier"].get_ref<const std::string&>();
        if (!identifiers.insert(identifier).second) throw BadCall{"identifier \"" + identifier + "\" is given twice"};
        configurations.push_back(sim::SavedConfiguration::read(entry));
    }
    sim::LockedRoot locked;
    locked.storeConfigurations(std::move(configurations));
    print(list);
}

void fault(Arguments arguments, const Arguments&)
{
    std::function<void(sim::Faults&)> change;
    if (!arguments.empty() && arguments[0] == "clear") {
        if (arguments.size() > 2) throw BadCall{"wrong number of arguments"};
        if (arguments.size() == 2)
            change = [cleared = operation(arguments[1])](sim::Faults& faults) { faults.armed.erase(cleared); };
        else
            change = [](sim::Faults& faults) { faults.armed.clear(); };
    } else {
        auto after = takeOption(arguments, "--after");
        expectCount(arguments, 4);
        sim::FaultOperation armed = operation(arguments[0]);
        sim::Fault set{errorFrom(arguments, 1), after ? number(*after, "--after") : 0};
        if (set.after < 0) throw BadCall{"--after must not be negative"};
        change = [armed, set](sim::Faults& faults) { faults.armed[armed] = set; };
    }
    sim::LockedRoot locked;
    change(locked.faults());
    locked.commit();
    print({{"faults", locked.faults().write()}});
}

void tunnel(Arguments arguments, const Arguments&)
{
    auto profile = takeOption(arguments, "--profile");
    std::function<void(sim::ConnectionRecord&)> change;
    if (!arguments.empty()) {
        const std::string& action = arguments[0];
        if (action == "script") {
            if (arguments.size() < 2) throw BadCall{"tunnel script needs at least one status"};
            std::vector<int> script;
            for (size_t i = 1; i < arguments.size(); ++i) {
                std::int64_t value = number(arguments[i], "N");
                if (value < INT32_MIN || value > INT32_MAX) throw BadCall{"N is out of range: " + arguments[i]};
                script.push_back(static_cast<int>(value));
            }
            change = [script](sim::ConnectionRecord& record) { record.script = script; };
        } else if (action == "live") {
            expectCount(arguments, 1);
            change = [](sim::ConnectionRecord& record) { record.script.clear(); };
        } else if (action == "disconnect-error") {
            std::optional<platform::SystemError> error;
            if (arguments.size() == 4)
                error = errorFrom(arguments, 1);
            else if (arguments.size() != 2 || arguments[1] != "none")
                throw BadCall{"tunnel disconnect-error needs DOMAIN CODE DESCRIPTION or none"};
            change = [error](sim::ConnectionRecord& record) { record.disconnectError = error; };
        } else {
            throw BadCall{"unknown tunnel command: " + action};
        }
    }
    sim::LockedRoot locked;
    const auto& stored = locked.preferences();
    if (!stored) throw Failure{"the saved configurations cannot be read: " + shown(sim::preferencesPath(locked.root()))};
    if (!profile) {
        if (auto* found = stored->firstTunnelProviderFor(build_settings::packetTunnelBundleIdentifier))
            profile = found->identifier;
        else
            throw Failure{"no saved configuration of the Packet Tunnel; give --profile ID"};
    } else if (!stored->find(*profile)) {
        throw Failure{"no saved configuration has the identifier \"" + *profile + "\""};
    }
    sim::TunnelState& state = locked.tunnel();
    if (change) change(state.connection(*profile));
    state.reconcileProvider();
    locked.commit();
    const sim::ConnectionRecord* found = state.find(*profile);
    print((found ? *found : sim::ConnectionRecord{}).shown());
}

void extension(Arguments arguments, const Arguments&)
{
    std::function<void(sim::ExtensionService&)> change;
    if (!arguments.empty()) {
        const std::string& action = arguments[0];
        if (action == "policy") {
            std::optional<sim::ActivationPolicy> policy;
            if (arguments.size() == 2) {
                if (auto kind = sim::ActivationPolicy::parseWord(arguments[1])) policy = sim::ActivationPolicy{*kind, {}};
            } else if (arguments.size() == 5 && arguments[1] == "fail") {
                policy = sim::ActivationPolicy{sim::PolicyKind::fail, errorFrom(arguments, 2)};
            }
            if (!policy) throw BadCall{"extension policy needs complete, approval, reboot or fail DOMAIN CODE DESCRIPTION"};
            change = [policy = *policy](sim::ExtensionService& service) { service.policy = policy; };
        } else if (action == "approve" || action == "deny") {
            expectCount(arguments, 1);
            sim::Decision decision = action == "approve" ? sim::Decision::approve : sim::Decision::deny;
            if (!sim::decideWaitingRequest(sim::rootPath(), decision)) throw Failure{"no activation request is pending"};
        } else {
            throw BadCall{"unknown extension command: " + action};
        }
    }
    sim::ExtensionService service;
    std::string root = sim::rootPath();
    if (change) {
        sim::LockedRoot locked(root);
        change(locked.extensions());
        locked.commit();
        service = locked.extensions();
    } else {
        // Every call makes the root, as a user expects of any call; a read writes no file.
        sim::ensureRoot(root);
        service = sim::readRecord<sim::ExtensionService>(root);
    }
    print(service.shown(root));
}

void container(Arguments arguments, const Arguments&)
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

void provider(Arguments arguments, const Arguments& bytes)
{
    std::function<void(sim::LockedRoot&)> change;
    if (!arguments.empty()) {
        const std::string& action = arguments[0];
        expectCount(arguments, 2);
        if (action == "reply") {
            if (arguments[1] == "none" || arguments[1] == "live") {
                auto mode = arguments[1] == "none" ? sim::ProviderReply::none : sim::ProviderReply::live;
                change = [mode](sim::LockedRoot& locked) { locked.controls().providerReply = mode; };
            } else {
                change = [file = bytes[1], name = arguments[1]](sim::LockedRoot& locked) {
                    auto reply = platform::files::readWholeFile(file);
                    if (!reply) throw Failure{"cannot read " + name};
                    sim::writeFileAtomically(sim::providerReplyPath(locked.root()), *reply);
                    locked.controls().providerReply = sim::ProviderReply::file;
                };
            }
        } else if (action == "fail-start") {
            std::optional<std::string> text;
            if (arguments[1] != "none") text = arguments[1];
            change = [text](sim::LockedRoot& locked) { locked.controls().providerFailStart = text; };
        } else {
            throw BadCall{"unknown provider command: " + action};
        }
    }
    sim::LockedRoot locked;
    if (change) change(locked);
    locked.reconcileProvider();
    locked.commit();
    const sim::ProviderRecord& record = locked.tunnel().provider;
    print({{"running", record.running()},
           {"pid", record.running() ? json::Value(*record.pid) : json::Value()},
           {"messages", sim::providerMessages(locked.root())}});
}

}  // namespace

int main(int argc, char** argv)
{
    // As text for the words and the values stored; as bytes for the paths.
    Arguments bytes(argv + std::min(argc, 1), argv + argc);
    Arguments arguments;
    for (const auto& argument : bytes) arguments.push_back(platform::utf8::decodeLossy(argument));
    const std::vector<std::pair<std::string, std::function<void(Arguments, const Arguments&)>>> commands = {
        {"reset", reset},       {"make-bundle", makeBundle}, {"profiles", profiles}, {"fault", fault},
        {"tunnel", tunnel},     {"extension", extension},    {"container", container}, {"provider", provider}};
    try {
        if (arguments.empty()) throw BadCall{"a command is needed"};
        for (const auto& [name, run] : commands)
            if (arguments[0] == name) {
                run(Arguments(arguments.begin() + 1, arguments.end()), Arguments(bytes.begin() + 1, bytes.end()));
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
