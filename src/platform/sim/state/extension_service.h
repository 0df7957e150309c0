#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/sim/state/sim_root.h"
#include "platform/sim/state/state_errors.h"

// The system extension service: what it activated, how it decides requests, and what it was told.
namespace sim {

namespace json = platform::json;

enum class PolicyKind { complete, approval, reboot, fail };

struct ActivationPolicy {
    PolicyKind kind = PolicyKind::complete;
    SystemError failure;  // for fail

    bool operator==(const ActivationPolicy& other) const;
    // "complete", "approval" or "reboot"; fail needs its error, so it is never parsed from a word.
    static std::optional<PolicyKind> parseWord(const std::string& word);
};

enum class Decision { approve, deny };

// How a request that waited for the user ended. A refused one failed the system's own check when
// it was approved.
enum class RequestOutcome { approved, denied, superseded, cancelled, refused };

// A request that waits for the user; its token tells it from every other request, a reset included.
struct PendingRequest {
    std::string identifier;
    std::string token;
    bool operator==(const PendingRequest&) const = default;
};

struct FinishedRequest {
    std::string token;
    RequestOutcome outcome = RequestOutcome::cancelled;
    // Why a refused request was refused.
    std::optional<SystemError> error;
    bool operator==(const FinishedRequest&) const = default;
};

struct ActivatedExtension {
    std::string identifier;
    // Relative to the root: a root's path need not be text, and the root may move.
    std::string path;
    bool operator==(const ActivatedExtension&) const = default;
};

struct ExtensionService {
    static constexpr const char* fileName = "extensions";
    static constexpr size_t keptReplacementAnswers = 100;
    static constexpr size_t keptOutcomes = 100;

    std::vector<ActivatedExtension> activated;
    std::optional<PendingRequest> pending;
    std::int64_t requests = 0;
    // The most recent answers to "replace the activated one?", oldest first.
    std::vector<int> replacementAnswers;
    ActivationPolicy policy;
    // How the most recent waiting requests ended, oldest first, for their bridges to learn.
    std::vector<FinishedRequest> finished;

    bool operator==(const ExtensionService&) const = default;

    const ActivatedExtension* find(const std::string& identifier) const;
    void activate(const std::string& identifier, const std::string& relativePath);
    void recordReplacementAnswer(int answer);
    // Counts a new request. A request waiting for the same identifier is superseded by it; its token
    // is returned, since the caller removes what it staged.
    std::optional<std::string> beginRequest(const std::string& identifier);
    // The request waits for the user. The system shows one waiting request, so any other one is
    // superseded; its token is returned.
    std::optional<std::string> wait(const std::string& identifier, const std::string& token);
    // Ends the waiting request with this outcome, and for a refusal its error.
    void finish(RequestOutcome outcome, std::optional<SystemError> error = std::nullopt);
    // None while the request waits. A request that is neither waiting nor recorded was removed
    // with the state, by a reset or by hand: cancelled.
    std::optional<RequestOutcome> outcomeOf(const std::string& token) const;
    // The error a finished request was refused with, if any.
    std::optional<SystemError> errorOf(const std::string& token) const;

    json::Value write() const;
    static ExtensionService read(const json::Value& value);
    // What netext-sim shows of it, with whole paths made displayable.
    json::Value shown(const Root& root) const;
};

// Where an activated extension's copy is, relative to the root: none for a record that names a
// place outside the root, which is never run.
std::optional<std::string> activatedRelativePath(const Root& root, const ActivatedExtension& extension);

}  // namespace sim
