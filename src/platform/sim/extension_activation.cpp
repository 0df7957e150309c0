#include "platform/sim/extension_activation.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "build_settings.h"
#include "platform/sim/code_signature.h"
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

namespace {

// The copy waited below the root for the user; it is checked again when it is activated, as the
// real system checks a signature whenever it runs the code.
void checkStagedCopy(const Root& root, const std::string& staged)
{
    Descriptor copy(openDirectoryBelow(root.fd(), staged));
    if (copy) return checkSignedTree(copy.get(), root.shown(staged));
    // A copy that is gone fails the swap, which says so and leaves the request waiting.
    if (errno == ENOENT) return;
    if (errno == ELOOP) throw codeSignatureInvalid(root.shown(staged), "is a symbolic link");
    throw codeSignatureInvalid(root.shown(staged), std::string("cannot be examined: ") + std::strerror(errno));
}

}  // namespace

bool decideWaitingRequest(const Root& root, Decision decision)
{
    // The staged copy to remove, and why the request was refused, if it was.
    struct Decided {
        std::string remove;
        std::optional<SystemError> refusal;
    };
    auto decided = transact(root, Wait::bounded, [&](State& state) -> std::optional<Decided> {
        ExtensionService& service = state.extensions();
        if (!service.pending) return std::nullopt;
        const PendingRequest request = *service.pending;
        const std::string staged = stagedCopyName(request.token);
        if (decision == Decision::approve) {
            try {
                checkStagedCopy(state.root(), staged);
            } catch (const SystemError& refused) {
                // Nothing is activated, and the request no longer waits: its bridge learns why.
                service.finish(RequestOutcome::refused, refused);
                return Decided{staged, refused};
            }
            activateStagedCopy(state, request.identifier, staged,
                               [](ExtensionService& service) { service.finish(RequestOutcome::approved); });
            return Decided{};
        }
        service.finish(RequestOutcome::denied);
        return Decided{staged, std::nullopt};
    });
    if (!decided.ok()) throw decided.error();
    if (!decided.value()) return false;
    // A copy that is no longer wanted goes once the decision is written; if that fails, the next
    // request's sweep removes it.
    if (!decided.value()->remove.empty()) {
        try {
            removeTree(root.fd(), decided.value()->remove, root.shown());
        } catch (const std::system_error&) {
            if (decided.value()->refusal) throw *decided.value()->refusal;
            return true;
        }
    }
    if (decided.value()->refusal) throw *decided.value()->refusal;
    return true;
}

}  // namespace sim
