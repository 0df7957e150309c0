/*
 * Checks a JSON value against a schema and gathers what is wrong as readable lines, each led by
 * the place in the value. The public call finds the starting schema by pointer and hands it to a
 * checker, which calls itself for members, items, references and combined schemas. The whole
 * document stays at hand throughout, because a reference is resolved from the document's root and
 * not from the schema it stands in. Problems gather in one list owned by the caller, while the
 * branches of anyOf, oneOf and not get lists of their own, so that a failed branch does not by
 * itself count against the value.
 */
#include "answers/json_schema.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace answers {

namespace json = platform::json;

namespace {

// Accepted without any effect on the verdict. $defs belongs here because its schemas come into
// play when a pointer leads to them, not by standing in the document.
constexpr std::array annotations = {"$schema", "$id",         "$comment", "$defs",
                                    "title",   "description", "default",  "examples"};
// Each of these has code in Checker. List and code must change together: a keyword added here
// alone would be accepted and not enforced.
constexpr std::array assertions =
    {"$ref",      "type",    "const", "enum",  "properties", "required", "additionalProperties", "items", "minItems",
     "minLength", "minimum", "allOf", "anyOf", "oneOf",      "not"};

bool known(const std::string& keyword)
{
    auto is = [&](const char* name) { return keyword == name; };
    return std::any_of(annotations.begin(), annotations.end(), is) ||
           std::any_of(assertions.begin(), assertions.end(), is);
}

bool hasType(const json::Value& value, const std::string& type)
{
    if (type == "object") return value.is_object();
    if (type == "array") return value.is_array();
    if (type == "string") return value.is_string();
    if (type == "boolean") return value.is_boolean();
    if (type == "null") return value.is_null();
    if (type == "number") return value.is_number();
    // A number with no fraction is an integer however it is written.
    if (type == "integer")
        return value.is_number_integer() ||
               (value.is_number_float() && std::trunc(value.get<double>()) == value.get<double>());
    // A misspelt type is a mistake in the schema, so it ends the whole check with an exception
    // instead of passing for a mismatch.
    throw std::invalid_argument("unknown type " + type);
}

// Counts code points by skipping UTF-8 continuation bytes, those of the form 10xxxxxx. The two
// bytes C3 A9 count once: C3 & C0 is C0, but A9 & C0 is 80.
std::size_t characters(const std::string& text)
{
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Keeps a reference to the document, not a copy, so the document must outlive the checker.
class Checker {
public:
    explicit Checker(const json::Value& document) : document_(document) {}

    void check(const json::Value& schema, const json::Value& value, const std::string& path,
               std::vector<std::string>& problems, int depth = 0) const
    {
        auto problem = [&](const std::string& what) { problems.push_back((path.empty() ? "/" : path) + ": " + what); };
        // Nested members and items raise the depth as well as references do. A schema that is just
        // a $ref to itself runs at depths 0 to 64 and is reported once, at 65.
        if (depth > 64) return problem("the schema refers to itself without end");
        // A bare true accepts everything and false nothing, which is how "additionalProperties":
        // false turns away an unlisted member.
        if (schema.is_boolean()) {
            if (!schema.get<bool>()) problem("no value is allowed here");
            return;
        }
        if (!schema.is_object()) return problem("the schema is not an object");
        for (const auto& [keyword, argument] : schema.items())
            if (!known(keyword))
                problem("the schema uses the keyword " + keyword + ", which this checker does not know");

        // There is no return after the referred schema, so keywords standing beside $ref still
        // apply to the value.
        if (auto ref = schema.find("$ref"); ref != schema.end()) {
            std::string target = ref->get<std::string>();
            if (!target.starts_with("#")) return problem("a $ref outside the document: " + target);
            // Dropping the "#" leaves a JSON pointer: "#/$defs/line" becomes "/$defs/line", and
            // "#" alone becomes the empty pointer, the whole document.
            const json::Value& referred = document_.at(json::Value::json_pointer(target.substr(1)));
            check(referred, value, path, problems, depth + 1);
        }
        if (auto type = schema.find("type"); type != schema.end()) {
            std::vector<std::string> types =
                type->is_array() ? type->get<std::vector<std::string>>() : std::vector{type->get<std::string>()};
            // A value of the wrong type ends the check here, since the keywords below would add
            // little but noise.
            if (std::none_of(types.begin(), types.end(), [&](const std::string& t) { return hasType(value, t); }))
                return problem("not of type " + type->dump());
        }
        if (auto constant = schema.find("const"); constant != schema.end() && *constant != value)
            problem("not " + constant->dump());
        if (auto choices = schema.find("enum");
            choices != schema.end() && std::find(choices->begin(), choices->end(), value) == choices->end())
            problem("none of " + choices->dump());
        // The bounds bind only values of their own kind: without a "type", a number passes a
        // schema that has minLength.
        if (value.is_string()) {
            if (auto least = schema.find("minLength");
                least != schema.end() && characters(value.get_ref<const std::string&>()) < least->get<std::size_t>())
                problem("shorter than " + least->dump());
        }
        if (value.is_number()) {
            if (auto least = schema.find("minimum");
                least != schema.end() && value.get<double>() < least->get<double>())
                problem("below " + least->dump());
        }
        if (value.is_object()) checkObject(schema, value, path, problems, depth);
        if (value.is_array()) {
            if (auto least = schema.find("minItems"); least != schema.end() && value.size() < least->get<std::size_t>())
                problem("fewer items than " + least->dump());
            if (auto items = schema.find("items"); items != schema.end())
                for (std::size_t index = 0; index < value.size(); ++index)
                    check(*items, value[index], path + "/" + std::to_string(index), problems, depth + 1);
        }
        checkCombinations(schema, value, path, problems, depth);
    }

private:
    void checkObject(const json::Value& schema, const json::Value& value, const std::string& path,
                     std::vector<std::string>& problems, int depth) const
    {
        if (auto required = schema.find("required"); required != schema.end())
            for (const auto& key : *required)
                if (!value.contains(key.get<std::string>()))
                    problems.push_back((path.empty() ? "/" : path) + ": has no member " + key.dump());
        const auto properties = schema.find("properties");
        const auto additional = schema.find("additionalProperties");
        for (const auto& [key, member] : value.items()) {
            std::string at = path + "/" + key;
            // A listed member is judged by its own schema and not by additionalProperties. With
            // neither keyword covering it, a member is accepted as it is.
            if (properties != schema.end() && properties->contains(key))
                check((*properties)[key], member, at, problems, depth + 1);
            else if (additional != schema.end())
                check(*additional, member, at, problems, depth + 1);
        }
    }

    void checkCombinations(const json::Value& schema, const json::Value& value, const std::string& path,
                           std::vector<std::string>& problems, int depth) const
    {
        // Each branch's first problem, so that a value no branch takes says why.
        std::string why;
        // Runs a branch into a list of its own and passes when that stays empty. The first entry
        // of a failed branch is added to why, which is shared, so anyOf and oneOf clear it before
        // they start.
        auto passes = [&](const json::Value& part) {
            std::vector<std::string> found;
            check(part, value, path, found, depth + 1);
            if (!found.empty()) why += " [" + found.front() + "]";
            return found.empty();
        };
        auto where = [&] { return path.empty() ? std::string("/") : path; };
        // Every branch of allOf must hold, so its problems go straight into the caller's list.
        if (auto all = schema.find("allOf"); all != schema.end())
            for (const auto& part : *all) check(part, value, path, problems, depth + 1);
        if (auto any = schema.find("anyOf"); any != schema.end()) {
            why.clear();
            if (std::none_of(any->begin(), any->end(), passes))
                problems.push_back(where() + ": matches none of anyOf" + why);
        }
        if (auto one = schema.find("oneOf"); one != schema.end()) {
            why.clear();
            // All branches are tried, whereas anyOf stops at its first match. A value that fits
            // two gives "matches 2 of oneOf, not one".
            auto count = std::count_if(one->begin(), one->end(), passes);
            if (count != 1)
                problems.push_back(where() + ": matches " + std::to_string(count) + " of oneOf, not one" + why);
        }
        if (auto negated = schema.find("not"); negated != schema.end() && passes(*negated))
            problems.push_back(where() + ": matches what not forbids");
    }

    const json::Value& document_;
};

}  // namespace

JsonSchema::JsonSchema(json::Value document) : document_(std::move(document)) {}

std::vector<std::string> JsonSchema::problems(const json::Value& value, std::string_view at) const
{
    std::vector<std::string> found;
    Checker(document_).check(document_.at(json::Value::json_pointer(std::string(at))), value, "", found);
    return found;
}

}  // namespace answers
