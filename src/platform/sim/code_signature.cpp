/*
 * Decides whether an extension's code may be used, from file ownership and links instead of a real
 * signature. openSignedExtension walks from the app bundle down to the extension and returns its
 * descriptor, which checkSignedTree then takes to examine the contents, with checkSigned as the
 * rule for an entry. Refusals from the walk are translated here into error 4 for absent and error
 * 8 for not acceptable.
 */
#include "platform/sim/code_signature.h"

#include <fcntl.h>

#include <cstring>
#include <vector>

#include "platform/sim/host/directory_tree.h"
#include "platform/sim/host/trusted_directory.h"
#include "platform/sim/state/sim_root.h"
#include "platform/sim/state/state_errors.h"

namespace sim {

SystemError codeSignatureInvalid(const std::string& path, const std::string& problem)
{
    // The system's words for it, then where and why, since here nothing else tells the caller.
    return extensionError(8, "Code signature invalid: " + displayPath(path) + " " + problem + ".");
}

void checkSigned(const struct stat& info, const std::string& path)
{
    if (S_ISLNK(info.st_mode)) throw codeSignatureInvalid(path, "is a symbolic link");
    if (auto problem = untrustedBecause(info))
        throw codeSignatureInvalid(path, std::string("is ") + describe(*problem));
}

Descriptor openSignedExtension(const std::string& app, const std::string& identifier, std::string& path)
{
    using Kind = WalkRefused::Kind;
    const SystemError notFound =
        extensionError(4, "The system extension " + identifier + " was not found in the app bundle.");
    // A relative path is refused before anything is opened.
    if (app.empty() || app[0] != '/') throw notFound;
    const std::vector<std::string> below = {"Contents", "Library", "SystemExtensions", identifier + ".systemextension"};
    try {
        TrustedDirectory bundle = openTrustedDirectory(app, false);
        Descriptor at = std::move(bundle.fd);
        path = bundle.path;
        for (size_t i = 0; i < below.size(); ++i) {
            // Extended before the open, so that it names the entry being tried; the test for "/"
            // avoids a double slash, giving "/Contents".
            path += (path == "/" ? "" : "/") + below[i];
            // Each child is opened through its parent's descriptor, which is replaced only once
            // that succeeds. The upper three serve only to reach the next level, so O_PATH is
            // enough; the last, at i = 3, is opened O_RDONLY so that it can be listed.
            at = openTrustedChild(at.get(), below[i], i + 1 == below.size() ? O_RDONLY : O_PATH, path);
        }
        return at;
    } catch (const WalkRefused& refused) {
        switch (refused.kind) {
        case Kind::missing:
        case Kind::notDirectory:
            throw notFound;
        case Kind::link:
            throw codeSignatureInvalid(refused.path, "is a symbolic link");
        case Kind::untrusted:
            throw codeSignatureInvalid(refused.path, std::string("is ") + describe(refused.problem));
        case Kind::cannotExamine:
        case Kind::cannotCreate:
            break;
        }
        // Reached only for the two kinds that break out of the switch, where the error number
        // gives the reason.
        throw codeSignatureInvalid(refused.path, std::string("cannot be examined: ") + std::strerror(refused.error));
    }
}

void checkSignedTree(int extension, const std::string& path) { checkTree(extension, path, checkSigned); }

}  // namespace sim
