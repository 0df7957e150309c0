#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "answers/json_schema.h"
#include "platform/json.h"

namespace answers {

// What the catalogue makes of an error: the entry that matched (or a fallback), its class, the
// named groups of its pattern, and the classification of the system error those groups hold.
struct Classified {
    std::string id;
    std::string answerClass;
    std::map<std::string, std::string> groups;
    std::shared_ptr<const Classified> cause;
};

// docs/answers.json, read once, with its placeholders filled from this build's settings.
class AnswerCatalogue {
public:
    static const AnswerCatalogue& shared();

    const platform::json::Value& document() const { return document_; }
    // The entry of answers with that id, or null.
    const platform::json::Value* entry(const std::string& id) const;
    std::string filled(const std::string& text) const;

    // A system error has a domain and a code; a check of the bridge's own has neither.
    Classified classify(const std::string& error, const std::optional<std::string>& domain,
                        std::optional<std::int64_t> code) const;
    // An answer line's failure (ok false).
    Classified classifyAnswer(const platform::json::Value& line) const;

    struct Pattern;

private:
    explicit AnswerCatalogue(platform::json::Value document);
    platform::json::Value document_;
    // Compiled once, so that tests on several threads classify at once.
    std::map<std::string, std::shared_ptr<const Pattern>> patterns_;
};

// The schema of the catalogue and of an answer line, docs/answers.schema.json, read once.
const JsonSchema& answerSchema();
// What is wrong with one answer line, checked against $defs/answerLine; empty when nothing is.
std::vector<std::string> answerLineProblems(const platform::json::Value& line);

// A file of docs/ as its text; throws when it cannot be read.
std::string docsFile(const std::string& name);

}  // namespace answers
