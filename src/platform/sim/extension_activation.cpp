#include "platform/sim/extension_activation.h"

#include <cstdio>
#include <random>

#include "build_settings.h"
#include "platform/sim/extension_copy.h"
#include "platform/sim/host/directory_tree.h"
#include "platform/sim/state/transaction.h"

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

void activateStagedCopy(State& state, const std::string& identifier, const std::string& staged,
                        const std::function<void(ExtensionService&)>& alsoRecord)
{
    // Activation gives the app group its container, keeping whatever it already holds; made
    // first, so a failure here leaves nothing half-activated.
    makeDirectories(state.root().fd(), names::groupContainer(build_settings::appGroupIdentifier), 0700,
                    state.root().shown());
    ExtensionService& service = state.extensions();
    const ExtensionService before = service;
    try {
        swapIn(state.root(), staged, identifier, [&](const std::string& relativePath) {
            service.activate(identifier, relativePath);
            if (alsoRecord) alsoRecord(service);
            state.commit();
        });
    } catch (...) {
        service = before;
        throw;
    }
}

bool decideWaitingRequest(const Root& root, Decision decision)
{
    auto decided = transact(root, Wait::bounded, [&](State& state) -> std::optional<std::string> {
        ExtensionService& service = state.extensions();
        if (!service.pending) return std::nullopt;
        const PendingRequest request = *service.pending;
        const std::string staged = stagedCopyName(request.token);
        if (decision == Decision::approve) {
            activateStagedCopy(state, request.identifier, staged,
                               [](ExtensionService& service) { service.finish(RequestOutcome::approved); });
            return std::string();
        }
        service.finish(RequestOutcome::denied);
        return staged;
    });
    if (!decided.ok()) throw decided.error();
    if (!decided.value()) return false;
    // Denied: its copy goes once the decision is written; if that fails, the next request's sweep
    // removes it.
    if (!decided.value()->empty()) {
        try {
            removeTree(root.fd(), *decided.value(), root.shown());
        } catch (const std::system_error&) {
            return true;
        }
    }
    return true;
}

}  // namespace sim
