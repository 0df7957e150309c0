#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "build_settings.h"
#include "command.h"
#include "platform/sim/host/descriptor.h"
#include "platform/sim/state/atomic_file.h"

namespace netext_sim {

namespace fs = std::filesystem;

namespace {

std::string programBeside(const char* name)
{
    return (fs::read_symlink("/proc/self/exe").parent_path() / name).string();
}

}  // namespace

json::Value makeBundle(Arguments arguments)
{
    arguments.expectCount(1, "make-bundle");
    if (arguments.bytes(0).empty()) throw BadCall{"make-bundle needs a directory, not an empty name"};
    fs::path directory = fs::absolute(arguments.bytes(0));
    fs::create_directories(directory);
    // Never mixed into what is there: the bundle must be exactly what the bridge expects.
    if (!fs::is_empty(directory)) throw Failure{shown(directory.string()) + " is not empty"};
    fs::path app = directory / (std::string(build_settings::displayName) + ".app");
    std::string extension = build_settings::packetTunnelBundleIdentifier;
    fs::path macos = app / "Contents/MacOS";
    fs::path extensionMacos =
        app / "Contents/Library/SystemExtensions" / (extension + ".systemextension") / "Contents/MacOS";
    fs::create_directories(macos);
    fs::create_directories(extensionMacos);
    fs::copy_file(programBeside("VelmorayNetworkBridge"), macos / "VelmorayNetworkBridge");
    fs::copy_file(programBeside("velmoray-packet-tunnel"), extensionMacos / extension);
    sim::Descriptor contents(::open((app / "Contents").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!contents) throw Failure{"cannot open " + shown((app / "Contents").string()) + ": " + std::strerror(errno)};
    sim::writeFileAtomically(contents.get(), "embedded.provisionprofile",
                             "simulated provisioning profile for " + std::string(build_settings::appIdentifier) + "\n",
                             shown((app / "Contents").string()));
    return {{"bridge", shown(fs::canonical(macos / "VelmorayNetworkBridge").string())}};
}

}  // namespace netext_sim
