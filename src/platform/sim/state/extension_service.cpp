/*
 * Holds the state of extension activation in memory and converts it to and from JSON. beginRequest
 * counts a request, wait makes it the single pending one under its token, and finish moves it to
 * the finished list, where outcomeOf and errorOf look it up by that token. A returned token
 * belongs to a superseded request, whose staged files are left to the caller. Reading skips
 * entries of the wrong type and keeps defaults for the rest, so a damaged record loses only parts
 * of itself.
 */
#include "platform/sim/state/extension_service.h"

#include <utility>

#include "platform/utf8.h"

namespace sim {

namespace {

const char* policyWord(PolicyKind kind)
{
    switch (kind) {
    case PolicyKind::approval:
        return "approval";
    case PolicyKind::reboot:
        return "reboot";
    case PolicyKind::fail:
        return "fail";
    case PolicyKind::complete:
        break;
    }
    return "complete";
}

// Used in both directions: outcomeWord writes from this table and read matches against it. An
// outcome without a row would be written, and so read back, as "cancelled".
constexpr std::pair<RequestOutcome, const char*> outcomeWords[] = {{RequestOutcome::approved, "approved"},
                                                                   {RequestOutcome::denied, "denied"},
                                                                   {RequestOutcome::superseded, "superseded"},
                                                                   {RequestOutcome::cancelled, "cancelled"},
                                                                   {RequestOutcome::refused, "refused"}};

const char* outcomeWord(RequestOutcome outcome)
{
    for (const auto& [value, word] : outcomeWords)
        if (value == outcome) return word;
    return "cancelled";
}

// Tokens name staged copies on disk, so only what a token is made of is taken from the file.
bool isToken(const std::string& token)
{
    // "0a9f" passes; an empty token, "0A" and "../x" do not, so no slash or dot can get into a
    // file name.
    return !token.empty() && token.size() <= 64 && token.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string text(const json::Value& object, const char* key)
{
    // A missing key and a value that is no string both give an empty string, so callers cannot
    // tell them from a stored empty one.
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

bool ActivationPolicy::operator==(const ActivationPolicy& other) const
{
    if (kind != other.kind) return false;
    // Only a failing policy has an error.
    return kind != PolicyKind::fail || failure == other.failure;
}

std::optional<PolicyKind> ActivationPolicy::parseWord(const std::string& word)
{
    for (PolicyKind kind : {PolicyKind::complete, PolicyKind::approval, PolicyKind::reboot})
        if (word == policyWord(kind)) return kind;
    return std::nullopt;
}

const ActivatedExtension* ExtensionService::find(const std::string& identifier) const
{
    // The pointer leads into the activated vector, so it must not be kept across a call of
    // activate, which erases and appends.
    for (const auto& extension : activated)
        if (extension.identifier == identifier) return &extension;
    return nullptr;
}

void ExtensionService::activate(const std::string& identifier, const std::string& relativePath)
{
    // Erasing first keeps one entry per identifier, with the newest at the end. The arguments must
    // not refer to strings inside activated, since they are copied only after this step.
    std::erase_if(activated, [&](const ActivatedExtension& extension) { return extension.identifier == identifier; });
    activated.push_back({identifier, relativePath});
}

void ExtensionService::recordReplacementAnswer(int answer)
{
    replacementAnswers.push_back(answer);
    // With 101 answers the range to erase ends 100 before the end, which is just the oldest one. A
    // longer list that came from the file is cut to size in one step.
    if (replacementAnswers.size() > keptReplacementAnswers)
        replacementAnswers.erase(replacementAnswers.begin(),
                                 replacementAnswers.end() - static_cast<std::ptrdiff_t>(keptReplacementAnswers));
}

std::optional<std::string> ExtensionService::beginRequest(const std::string& identifier)
{
    ++requests;
    // A request waiting for another identifier is left alone here; it is superseded only if the
    // new one comes to wait as well.
    if (!pending || pending->identifier != identifier) return std::nullopt;
    // Copied before finish, which resets pending and destroys the original.
    std::string token = pending->token;
    finish(RequestOutcome::superseded);
    return token;
}

std::optional<std::string> ExtensionService::wait(const std::string& identifier, const std::string& token)
{
    std::optional<std::string> superseded;
    // The identifier does not matter here: even a request for the same one is superseded.
    if (pending) {
        superseded = pending->token;
        finish(RequestOutcome::superseded);
    }
    // The token must be one that isToken accepts, or read will drop the request after it was
    // saved.
    pending = PendingRequest{identifier, token};
    return superseded;
}

void ExtensionService::finish(RequestOutcome outcome, std::optional<SystemError> error)
{
    // With nothing waiting there is no token to record, so a second finish changes nothing.
    if (!pending) return;
    finished.push_back({pending->token, outcome, std::move(error)});
    pending.reset();
    // Once 100 later requests have finished, an entry is gone and outcomeOf answers cancelled for
    // its token, whatever the real outcome was.
    if (finished.size() > keptOutcomes)
        finished.erase(finished.begin(), finished.end() - static_cast<std::ptrdiff_t>(keptOutcomes));
}

std::optional<RequestOutcome> ExtensionService::outcomeOf(const std::string& token) const
{
    // None means still waiting, so a caller that polls goes on until it gets a value.
    if (pending && pending->token == token) return std::nullopt;
    for (const auto& request : finished)
        if (request.token == token) return request.outcome;
    return RequestOutcome::cancelled;
}

std::optional<SystemError> ExtensionService::errorOf(const std::string& token) const
{
    for (const auto& request : finished)
        if (request.token == token) return request.error;
    // An unknown token gives none just like a request without an error, so only outcomeOf tells
    // how a request ended.
    return std::nullopt;
}

json::Value ExtensionService::write() const
{
    json::Value value = json::Value::object();
    value["requests"] = requests;
    json::Value list = json::Value::array();
    for (const auto& extension : activated)
        list.push_back({{"identifier", extension.identifier}, {"path", extension.path}});
    value["activated"] = std::move(list);
    // Null stands for no waiting request; read accepts only an object here, so null comes back as
    // none.
    value["pending"] =
        pending ? json::Value{{"identifier", pending->identifier}, {"token", pending->token}} : json::Value();
    json::Value outcomes = json::Value::array();
    for (const auto& request : finished) {
        outcomes.push_back({{"token", request.token}, {"outcome", outcomeWord(request.outcome)}});
        if (request.error) outcomes.back()["error"] = errorRecord(*request.error);
    }
    value["finished"] = std::move(outcomes);
    value["replacementAnswers"] = replacementAnswers;
    // The reference points into value, so writeError adds the error's fields beside "kind". read
    // hands that same object to readError.
    json::Value& stored = value["policy"] = {{"kind", policyWord(policy.kind)}};
    if (policy.kind == PolicyKind::fail) writeError(policy.failure, stored);
    return value;
}

json::Value ExtensionService::shown(const Root& root) const
{
    json::Value list = json::Value::array();
    // Paths are normally relative and are shown below the root. One that starts with a slash is an
    // older whole path and is shown as it stands.
    for (const auto& extension : activated)
        list.push_back(
            {{"identifier", extension.identifier},
             {"path", extension.path.empty() || extension.path.front() != '/' ? root.shown(extension.path)
                                                                              : displayPath(extension.path)}});
    // Only the identifier of the waiting request is shown. Its token, the policy and the finished
    // requests are left out.
    return {{"activated", std::move(list)},
            {"pending", pending ? json::Value{{"identifier", pending->identifier}} : json::Value()},
            {"requests", requests},
            {"replacementAnswers", replacementAnswers}};
}

ExtensionService ExtensionService::read(const json::Value& value)
{
    ExtensionService service;
    if (!value.is_object()) return service;
    if (auto requests = value.find("requests"); requests != value.end() && requests->is_number_integer())
        service.requests = requests->get<std::int64_t>();
    if (auto list = value.find("activated"); list != value.end() && list->is_array())
        for (const auto& extension : *list)
            if (extension.is_object())
                service.activated.push_back({text(extension, "identifier"), text(extension, "path")});
    // Without a valid token the request could not be matched to its staged copy or looked up, so
    // it is dropped whole.
    if (auto pending = value.find("pending"); pending != value.end() && pending->is_object())
        if (std::string token = text(*pending, "token"); isToken(token))
            service.pending = PendingRequest{text(*pending, "identifier"), token};
    if (auto list = value.find("finished"); list != value.end() && list->is_array())
        for (const auto& request : *list) {
            if (!request.is_object()) continue;
            std::string token = text(request, "token");
            std::string word = text(request, "outcome");
            auto error = request.find("error");
            // An unknown word matches no row and a bad token passes none, so such an entry
            // disappears. The words differ, so an entry is added at most once.
            for (const auto& [outcome, name] : outcomeWords)
                if (isToken(token) && word == name)
                    service.finished.push_back(
                        {token, outcome, error != request.end() ? readOptionalError(*error) : std::nullopt});
        }
    if (auto answers = value.find("replacementAnswers"); answers != value.end() && answers->is_array())
        for (const auto& answer : *answers)
            if (answer.is_number_integer()) service.replacementAnswers.push_back(answer.get<int>());
    if (auto policy = value.find("policy"); policy != value.end() && policy->is_object()) {
        std::string kind = text(*policy, "kind");
        // parseWord does not accept "fail", which needs the error stored beside it. An unknown
        // kind leaves the default, complete.
        if (kind == "fail") {
            service.policy = {PolicyKind::fail, readError(*policy)};
        } else if (auto word = ActivationPolicy::parseWord(kind)) {
            service.policy.kind = *word;
        }
    }
    return service;
}

std::optional<std::string> activatedRelativePath(const Root& root, const ActivatedExtension& extension)
{
    const std::string& path = extension.path;
    if (path.empty()) return std::nullopt;
    if (path.front() != '/') return path;
    // Records made before paths were kept relative hold the whole path.
    const std::string prefix = root.path() == "/" ? "/" : root.path() + "/";
    // The path must be longer than the prefix, so the root itself gives none instead of an empty
    // path.
    if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0) return path.substr(prefix.size());
    return std::nullopt;
}

}  // namespace sim
