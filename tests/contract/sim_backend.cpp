// The simulated system under the contract: one root per process, reset before every test, set up
// and read through netext-sim, as the desktop application's own tests do. The process runs as the
// bridge of an app bundle made for it, so that activation requests find the extension.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>

#include "backend.h"
#include "build_settings.h"
#include "foreign_lock.h"
#include "harness.h"
#include "scratch_directory.h"

namespace contract::backend {

namespace {

namespace fs = std::filesystem;
using blackbox::json::Value;

// Made once the process is to run tests, not when it only lists them.
std::optional<ScratchDirectory> temporary;
std::string root;

Value netextSim(const std::vector<std::string>& arguments, const std::string& input = "")
{
    blackbox::RunResult result =
        blackbox::runProgram(blackbox::buildDirectory() + "/netext-sim", arguments, input, {{"NETEXT_SIM_ROOT", root}});
    if (result.exitCode != 0 || result.out.empty())
        throw std::runtime_error("netext-sim " + arguments.front() + " failed: " + result.err);
    return platform::json::read(result.out.substr(0, result.out.size() - 1));
}

std::vector<std::string> errorArguments(const platform::SystemError& error)
{
    return {error.domain, std::to_string(error.code), error.description};
}

const std::map<Failing, std::string> faultNames = {
    {Failing::loadAll, "load-all-preferences"},
    {Failing::save, "save-preferences"},
    {Failing::reload, "reload-preferences"},
    {Failing::start, "start-tunnel"},
    {Failing::providerMessage, "send-provider-message"},
};

// Promises the simulated backend is known to break, each test with what goes wrong: none now.
const std::map<std::string, std::string> knownFaults = {};

}  // namespace

std::string prepareProcess(const std::string&)
{
    temporary.emplace("velmoray-contract");
    root = temporary->path() + "/root";
    // Before any thread: the platform reads it, the tests never change it.
    ::setenv("NETEXT_SIM_ROOT", root.c_str(), 1);
    return netextSim({"make-bundle", temporary->path() + "/bundle"})["bridge"].get<std::string>();
}

void finishProcess()
{
    netextSim({"reset"});
    temporary.reset();
}

void freshSystem() { netextSim({"reset"}); }

void saveAppConfiguration()
{
    Value configuration = {{"localizedDescription", build_settings::displayName},
                           {"enabled", true},
                           {"onDemandEnabled", false},
                           {"protocol",
                            {{"class", "NETunnelProviderProtocol"},
                             {"providerBundleIdentifier", build_settings::packetTunnelBundleIdentifier},
                             {"serverAddress", build_settings::displayName}}}};
    netextSim({"profiles", "set"}, platform::json::write(Value::array({configuration})));
}

void removeSavedConfigurations() { netextSim({"profiles", "set"}, "[]"); }

void arm(Failing operation, const platform::SystemError& error)
{
    std::vector<std::string> arguments;
    if (operation == Failing::disconnectError)
        arguments = {"tunnel", "disconnect-error"};
    else if (operation == Failing::activation)
        arguments = {"extension", "policy", "fail"};
    else
        arguments = {"fault", faultNames.at(operation)};
    for (auto& argument : errorArguments(error)) arguments.push_back(std::move(argument));
    netextSim(arguments);
}

void scriptStatus(const std::vector<int>& statuses)
{
    std::vector<std::string> arguments = {"tunnel", "script"};
    for (int status : statuses) arguments.push_back(std::to_string(status));
    netextSim(arguments);
}

void replyToProviderMessages(const std::string& bytes)
{
    std::string file = temporary->path() + "/reply";
    std::ofstream(file, std::ios::binary) << bytes;
    netextSim({"provider", "reply", file});
}

void setActivationPolicy(ActivationPolicy policy)
{
    const char* names[] = {"complete", "approval", "reboot"};
    netextSim({"extension", "policy", names[static_cast<int>(policy)]});
}

void approvePendingActivation() { netextSim({"extension", "approve"}); }

std::unique_ptr<LockHolder> holdStateLock() { return std::make_unique<ForeignLock>(root + "/lock"); }

int startRequests() { return netextSim({"tunnel"})["startCalls"].get<int>(); }

int stopRequests() { return netextSim({"tunnel"})["stopCalls"].get<int>(); }

std::vector<std::string> providerMessages()
{
    return netextSim({"provider"})["messages"].get<std::vector<std::string>>();
}

bool outlivesTheCaller() { return true; }

std::optional<std::string> knownFault(const std::string& test)
{
    auto found = knownFaults.find(test);
    if (found == knownFaults.end()) return std::nullopt;
    return found->second;
}

}  // namespace contract::backend
