#include "bridge/velmoray_network_bridge.h"
#include "build_settings.h"
#include "platform/files.h"
#include "platform/process.h"

void VelmorayNetworkBridge::checkBundle()
{
    namespace files = platform::files;
    const auto& arguments = platform::process::arguments();
    // The bridge sits at <bundle>/Contents/MacOS/<program>.
    std::string root = files::absoluteResolvedPath(arguments.empty() ? "" : arguments[0]);
    for (int i = 0; i < 3; ++i) root = files::deletingLastPathComponent(root);
    std::string extension = files::appendingPathComponent(
        root, std::string("Contents/Library/SystemExtensions/") + build_settings::packetTunnelBundleIdentifier +
                  ".systemextension");
    if (!files::fileExists(extension))
        throw BridgeError{"Packet Tunnel system extension is missing; install the signed Velmoray Network app"};
    if (!files::fileExists(files::appendingPathComponent(root, "Contents/embedded.provisionprofile")))
        throw BridgeError{"Network Extension provisioning profile is missing; install a signed Velmoray Network app"};
}
