#include "bridge/answer_texts.h"
#include "bridge/velmoray_network_bridge.h"
#include "build_settings.h"
#include "platform/files.h"
#include "platform/process.h"

void VelmorayNetworkBridge::checkBundle()
{
    namespace files = platform::files;
    // The path as the bytes given: a bundle under a directory whose name is not UTF-8 is still found.
    std::string root = files::bundleRootOf(platform::process::programPath());
    std::string extension =
        files::appendingPathComponent(root, std::string("Contents/Library/SystemExtensions/") +
                                                build_settings::packetTunnelBundleIdentifier + ".systemextension");
    if (root.empty() || !files::fileExists(extension)) throw BridgeError{answer_texts::message("extension-missing")};
    if (!files::fileExists(files::appendingPathComponent(root, "Contents/embedded.provisionprofile")))
        throw BridgeError{answer_texts::message("provisioning-profile-missing")};
}
