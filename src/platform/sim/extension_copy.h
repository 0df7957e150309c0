#pragma once

#include <functional>
#include <string>

#include "platform/sim/host/directory_tree.h"
#include "platform/sim/state/sim_root.h"

// The copies in the system's set of activated extensions. A new copy is staged beside the set and
// swapped in whole, so the set only ever holds the old copy or the new one. Everything is reached
// through the root's descriptor. Failures throw std::system_error naming the path; a refusal of
// the check, what the check throws.
namespace sim {

// Where a request keeps its copy until it is swapped in, relative to the root.
std::string stagedCopyName(const std::string& token);

// Copies the open extension bundle to the staged place, each entry passing `check` as it is read;
// a copy that fails or is refused leaves nothing there.
void stageCopy(const Root& root, int source, const std::string& sourcePath, const std::string& staged,
               const EntryCheck& check = {});

// Puts the staged copy in the place of the activated one, then runs `record` with the copy's path
// relative to the root, to write the state. If any step fails, the old copy is back in place, the
// staged one back where it was, and the failure goes on to the caller.
void swapIn(const Root& root, const std::string& staged, const std::string& identifier,
            const std::function<void(const std::string& relativePath)>& record);

// Under the lock: finishes what killed processes left of a swap (the old copy back in place when
// the new one never arrived) and removes every staged copy but the waiting request's. Only the
// names the system makes there are touched.
void sweepExtensionCopies(const Root& root, const std::string& waitingToken);

}  // namespace sim
