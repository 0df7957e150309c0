#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace answers {

// A JSON Schema (2020-12) checker for the keywords the project's own schemas use: types, const
// and enum, the members and items, the bounds minLength, minItems and minimum, allOf, anyOf,
// oneOf, not, and $ref within the document. A keyword beyond those is a problem of the schema,
// reported, never skipped, so a schema cannot pass here by what this checker does not know.
class JsonSchema {
public:
    explicit JsonSchema(platform::json::Value document);

    // What is wrong with the value, by JSON pointer; empty when it is valid. `at` names the schema
    // within the document: "" for the whole, "/$defs/answerLine" for one of its definitions.
    std::vector<std::string> problems(const platform::json::Value& value, std::string_view at = "") const;

private:
    platform::json::Value document_;
};

}  // namespace answers
