#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/sim/state_errors.h"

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

struct PendingRequest {
    std::string identifier;
    std::optional<Decision> decision;
    bool operator==(const PendingRequest&) const = default;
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

    std::vector<ActivatedExtension> activated;
    std::optional<PendingRequest> pending;
    std::int64_t requests = 0;
    // The most recent answers to "replace the activated one?", oldest first.
    std::vector<int> replacementAnswers;
    ActivationPolicy policy;

    bool operator==(const ExtensionService&) const = default;

    const ActivatedExtension* find(const std::string& identifier) const;
    void activate(const std::string& identifier, const std::string& relativePath);
    void recordReplacementAnswer(int answer);
    // Counts the request and decides how to go on; an approval request waits as the pending one.
    ActivationPolicy beginRequest(const std::string& identifier);
    // The decision once given, with the pending request then gone; deny when nothing is pending.
    std::optional<Decision> takeDecision();
    // False when no request waits for a decision.
    bool decide(Decision decision);

    json::Value write() const;
    static ExtensionService read(const json::Value& value);
    // What netext-sim shows of it, with whole paths made displayable.
    json::Value shown(const std::string& root) const;
};

// The path of an activated extension, made whole against the root.
std::string activatedPath(const std::string& root, const ActivatedExtension& extension);

}  // namespace sim
