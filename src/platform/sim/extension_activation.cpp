#include "platform/sim/extension_activation.h"

#include <cstdio>
#include <random>

#include "build_settings.h"
#include "platform/sim/extension_copy.h"
#include "platform/sim/host/directory_tree.h"
#include "platform/sim/state/sim_root.h"

namespace sim {

std::string newRequestToken()
{
    std::random_device device;
    std::string token;
    for (int i = 0; i < 4; ++i) {
        char part[9];
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(device()));
        token += part;
    }
    return token;
}

void activateStagedCopy(LockedRoot& locked, const std::string& identifier, const std::string& staged,
                        const std::function<void(ExtensionService&)>& alsoRecord)
{
    // Activation gives the app group its container, keeping whatever it already holds; made
    // first, so a failure here leaves nothing half-activated.
    makeDirectories(groupContainerPath(locked.root(), build_settings::appGroupIdentifier), 0700);
    ExtensionService& service = locked.extensions();
    const ExtensionService before = service;
    try {
        swapIn(locked.root(), staged, identifier, [&](const std::string& relativePath) {
            service.activate(identifier, relativePath);
            if (alsoRecord) alsoRecord(service);
            locked.commit();
        });
    } catch (...) {
        service = before;
        throw;
    }
}

bool decideWaitingRequest(const std::string& root, Decision decision)
{
    LockedRoot locked(root);
    ExtensionService& service = locked.extensions();
    if (!service.pending) return false;
    const PendingRequest request = *service.pending;
    const std::string staged = stagedCopyPath(root, request.token);
    if (decision == Decision::approve) {
        activateStagedCopy(locked, request.identifier, staged,
                           [](ExtensionService& service) { service.finish(RequestOutcome::approved); });
        return true;
    }
    service.finish(RequestOutcome::denied);
    locked.commit();
    try {
        removeTree(staged);
    } catch (const std::exception&) {
        // Denied all the same; the next request's sweep removes the copy.
    }
    return true;
}

}  // namespace sim
