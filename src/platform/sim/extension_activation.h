#pragma once

#include <functional>
#include <string>

#include "platform/sim/state/extension_service.h"
#include "platform/sim/state/sim_state.h"

// The system's side of activating an extension, shared by the bridge's requests and by the
// decisions netext-sim makes for the user.
namespace sim {

// A random token, so a request is never taken for another, not even across a reset.
std::string newRequestToken();

// Within a transaction: swaps the staged copy in and commits the state with it activated (and
// whatever `alsoRecord` changes beside). On failure the old copy and the state are as they were,
// and it throws.
void activateStagedCopy(State& state, const std::string& identifier, const std::string& staged,
                        const std::function<void(ExtensionService&)>& alsoRecord = {});

// Decides the request that waits for the user. Approval checks its copy as a signature check would
// and activates it at once, whether or not its bridge still runs; a copy that fails the check ends
// the request with that refusal (OSSystemExtensionErrorDomain 8), which is thrown, and a failed
// approval leaves it waiting. False when no request waits. Throws the failure as a SystemError.
bool decideWaitingRequest(const Root& root, Decision decision);

}  // namespace sim
