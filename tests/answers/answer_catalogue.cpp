/*
 * Loads the answer catalogue and its schema from the docs directory and sorts error texts into the
 * catalogue's entries. The constructor compiles the patterns once; classify then walks the entries
 * in order and builds its result from the first that fits, or from a fallback. Named groups
 * captured by a pattern can refine the class and can lead to a second classification of a system
 * error quoted in the text. The shared objects are not changed after they are built.
 */
#include "answers/answer_catalogue.h"

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "answers/json_schema.h"
#include "build_settings.h"

namespace answers {

namespace json = platform::json;

namespace {

// The reference points into the entry, so it is valid only as long as the document is.
const std::string& textOf(const json::Value& entry, const char* key)
{
    return entry.at(key).get_ref<const std::string&>();
}

}  // namespace

// The catalogue's patterns are ECMAScript with named groups, which std::regex lacks: the names are
// taken out, and kept by the number of their group.
struct AnswerCatalogue::Pattern {
    std::regex expression;
    std::vector<std::string> names;  // by group number - 1; empty for an unnamed group
};

namespace {

// Copies the source while dropping the names and noting one per capturing group:
// (?<year>\d+)-(\d+) becomes (\d+)-(\d+), with the names "year" and an empty one.
std::shared_ptr<const AnswerCatalogue::Pattern> compile(const std::string& source)
{
    auto pattern = std::make_shared<AnswerCatalogue::Pattern>();
    std::string plain;
    bool inClass = false;
    for (std::size_t at = 0; at < source.size(); ++at) {
        char c = source[at];
        // An escape is copied as a pair, so \( opens no group and \[ opens no class.
        if (c == '\\' && at + 1 < source.size()) {
            plain += source.substr(at, 2);
            ++at;
            continue;
        }
        if (inClass) {
            // Inside a class a parenthesis is an ordinary character; the class ends at the first
            // unescaped bracket.
            inClass = c != ']';
        } else if (c == '[') {
            inClass = true;
        } else if (c == '(') {
            // (?<= and (?<! open a lookbehind, not a named group, so what follows them is not read
            // as a name.
            if (source.compare(at, 3, "(?<") == 0 && at + 3 < source.size() && source[at + 3] != '=' &&
                source[at + 3] != '!') {
                auto close = source.find('>', at);
                pattern->names.push_back(source.substr(at + 3, close - at - 3));
                plain += '(';
                at = close;
                continue;
            }
            // A plain group takes a number and so an empty name. Forms such as (?: and (?= capture
            // nothing and get no entry; otherwise every later name would sit at the wrong number.
            if (source.compare(at, 2, "(?") != 0) pattern->names.emplace_back();
        }
        plain += c;
    }
    pattern->expression = std::regex(plain, std::regex::ECMAScript);
    return pattern;
}

}  // namespace

std::string docsFile(const std::string& name)
{
    // Binary mode keeps the bytes as they are, line ends included.
    std::ifstream in(std::string(ANSWERS_DOCS_DIR) + "/" + name, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read docs/" + name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

AnswerCatalogue::AnswerCatalogue(json::Value document) : document_(std::move(document))
{
    // Reads document_, not the parameter, which has been moved from by now.
    for (const auto& entry : document_.at("answers"))
        if (entry.contains("pattern")) patterns_[textOf(entry, "id")] = compile(textOf(entry, "pattern"));
}

const AnswerCatalogue& AnswerCatalogue::shared()
{
    // A function static is built once, even when several threads ask for it first at the same
    // time.
    static const AnswerCatalogue catalogue(json::read(docsFile("answers.json")));
    return catalogue;
}

const json::Value* AnswerCatalogue::entry(const std::string& id) const
{
    // Iterates by reference, so the pointer returned leads into document_ and lives as long as the
    // catalogue.
    for (const auto& entry : document_.at("answers"))
        if (entry.at("id") == id) return &entry;
    return nullptr;
}

std::string AnswerCatalogue::filled(const std::string& text) const
{
    std::string out = text;
    for (const auto& [name, placeholder] : document_.at("placeholders").items()) {
        // This build's value, which the catalogue's default stands for.
        std::string value = name == "displayName" ? build_settings::displayName : textOf(placeholder, "default");
        std::string marker = "{" + name + "}";
        // The search resumes behind the inserted value. A value that contained its own marker
        // would otherwise be replaced again without end.
        for (auto at = out.find(marker); at != std::string::npos; at = out.find(marker, at + value.size()))
            out.replace(at, marker.size(), value);
    }
    return out;
}

// The first matching entry wins, so in the catalogue a narrow entry has to stand before a wider
// one that would also match. Whoever passes a domain must pass a code too.
Classified AnswerCatalogue::classify(const std::string& error, const std::optional<std::string>& domain,
                                     std::optional<std::int64_t> code) const
{
    const std::string kind = domain ? "system-error" : "bridge-check";
    for (const auto& entry : document_.at("answers")) {
        if (entry.at("kind") != kind) continue;
        // An entry without a code stands for every code of its domain.
        if (domain && (entry.at("domain") != *domain || (entry.contains("code") && entry.at("code") != *code)))
            continue;
        const std::string& match = textOf(entry, "match");
        Classified found{textOf(entry, "id"), textOf(entry, "class"), {}, nullptr};
        // Exact and prefix entries are compared after their placeholders are filled; patterns were
        // compiled as written.
        if (match == "exact" && error != filled(textOf(entry, "text"))) continue;
        if (match == "prefix" && !error.starts_with(filled(textOf(entry, "text")))) continue;
        if (match == "pattern") {
            const Pattern& pattern = *patterns_.at(found.id);
            std::smatch parts;
            if (!std::regex_match(error, parts, pattern.expression)) continue;
            // Group 0 is the whole match, so names[0] belongs to parts[1]. A group that took no
            // part in the match is left out of groups, not stored as empty.
            for (std::size_t group = 0; group < pattern.names.size(); ++group)
                if (!pattern.names[group].empty() && parts[group + 1].matched)
                    found.groups[pattern.names[group]] = parts[group + 1].str();
        }
        // A captured value listed under classes replaces the entry's own class; an unlisted one
        // leaves it as it is.
        if (auto by = entry.find("classByGroup"); by != entry.end()) {
            auto value = found.groups.find(textOf(*by, "group"));
            if (value != found.groups.end() && by->at("classes").contains(value->second))
                found.answerClass = by->at("classes").at(value->second).get<std::string>();
        }
        // When the text quotes a system error, its captured domain and code send it through
        // classify again, this time as a system error, and the result hangs on cause.
        if (auto cause = entry.find("cause"); cause != entry.end()) {
            auto part = [&](const char* key) { return found.groups.find(textOf(*cause, key)); };
            if (part("domain") != found.groups.end() && part("code") != found.groups.end())
                found.cause = std::make_shared<Classified>(
                    classify(part("description")->second, part("domain")->second, std::stoll(part("code")->second)));
        }
        return found;
    }
    // Even an unknown error gets an id and a class, chosen by whether it came with a domain.
    const json::Value& fallback = document_.at("fallback").at(domain ? "systemError" : "bridgeCheck");
    return {textOf(fallback, "id"), textOf(fallback, "class"), {}, nullptr};
}

Classified AnswerCatalogue::classifyAnswer(const json::Value& line) const
{
    std::optional<std::string> domain;
    std::optional<std::int64_t> code;
    // The domain alone decides the kind; a line that has one must carry errorCode as well.
    if (line.contains("errorDomain")) {
        domain = line.at("errorDomain").get<std::string>();
        code = line.at("errorCode").get<std::int64_t>();
    }
    return classify(line.at("error").get<std::string>(), domain, code);
}

const JsonSchema& answerSchema()
{
    static const JsonSchema schema(json::read(docsFile("answers.schema.json")));
    return schema;
}

std::vector<std::string> answerLineProblems(const json::Value& line)
{
    return answerSchema().problems(line, "/$defs/answerLine");
}

}  // namespace answers
