// docs/answers.json against the bridge's own texts: every text the code can write has its entry,
// and what the code composes classifies through the catalogue alone.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "answers/answer_catalogue.h"
#include "boundary/run_in_virtual_time.h"
#include "bridge/answer_texts.h"
#include "bridge/velmoray_network_bridge.h"
#include "build_settings.h"
#include "fake_platform/fake_tunnel.h"
#include "platform/process.h"
#include "scratch_directory.h"

namespace {

using Bridge = VelmorayNetworkBridge;
using answer_texts::Form;
namespace json = platform::json;

// The tests share this one catalogue; a test that needs a changed document alters a copy of it.
const answers::AnswerCatalogue& catalogue() { return answers::AnswerCatalogue::shared(); }

// The word must be the one the catalogue uses in an entry's "match" member, since the two are
// compared as text.
std::string formName(Form form)
{
    switch (form) {
    case Form::exact:
        return "exact";
    case Form::prefix:
        return "prefix";
    case Form::piece:
        return "piece";
    }
    // Reached only by a value outside the enumeration.
    return "?";
}

// Serves the failure message alone: it shows the groups that were found as "name=value " pairs.
std::string groupsOf(const answers::Classified& found)
{
    std::string shown;
    for (const auto& [name, value] : found.groups) shown += name + "=" + value + " ";
    return shown;
}

// The schema checks the shape of the document. The rest checks what ties its parts together: ids
// that are unique across answers, notices and fallbacks, and group names that the entry's own
// pattern defines.
TEST(AnswerCatalogue, FollowsItsSchemaWithIdsOfItsOwn)
{
    const json::Value& document = catalogue().document();
    // Compared with an empty list instead of by size, so that a failure prints the problems
    // themselves.
    EXPECT_EQ(answers::answerSchema().problems(document), std::vector<std::string>{});
    std::set<std::string> ids;
    auto add = [&](const json::Value& entry) {
        // The insertion reports false when the id is already there, whichever of the three
        // sections it came from first.
        EXPECT_TRUE(ids.insert(entry.at("id").get<std::string>()).second) << "twice: " << entry.at("id");
    };
    for (const auto& entry : document.at("answers")) add(entry);
    for (const auto& notice : document.at("notices")) add(notice);
    for (const auto& [kind, fallback] : document.at("fallback").items()) add(fallback);
    // A group the classification reads must be one the pattern has.
    for (const auto& entry : document.at("answers")) {
        // Only an entry with a pattern has groups to check.
        if (!entry.contains("pattern")) continue;
        const std::string pattern = entry.at("pattern").get<std::string>();
        SCOPED_TRACE(entry.at("id").get<std::string>());
        // Without both anchors a pattern could match a part of a longer text.
        EXPECT_TRUE(pattern.starts_with("^") && pattern.ends_with("$")) << pattern;
        for (const auto& [group, meaning] : entry.at("groups").items())
            EXPECT_NE(pattern.find("(?<" + group + ">"), std::string::npos) << group;
        // The group whose value chooses the answer class has to be declared. The startup failure
        // depends on this: its status code makes the class tunnel-failed, timed-out or fix-setup.
        if (entry.contains("classByGroup")) {
            EXPECT_TRUE(entry.at("groups").contains(entry["classByGroup"]["group"]));
        }
        // Here each member names the group that supplies one part of the cause, so it is the
        // value, not the key, that has to be a declared group.
        if (entry.contains("cause")) {
            for (const auto& [part, group] : entry.at("cause").items()) EXPECT_TRUE(entry.at("groups").contains(group));
        }
    }
}

// The schema is what an application relies on: it must refuse a catalogue that breaks its rules.
TEST(AnswerCatalogue, SchemaRefusesWhatBreaksItsRules)
{
    struct Case {
        const char* name;
        std::function<void(json::Value&)> change;
    };
    // The cases that change answers[0] need the first answer to be a bridge check with an exact
    // text. With a system error in that place, for example, a code would be no violation.
    const Case cases[] = {
        {"an unknown class", [](json::Value& d) { d["answers"][0]["class"] = "shrug"; }},
        {"an unknown stage", [](json::Value& d) { d["answers"][0]["stages"].push_back("connecting"); }},
        {"a system error without its domain",
         [](json::Value& d) {
             // Goes through all the answers, so the case does not depend on where the system
             // errors stand.
             for (auto& entry : d["answers"])
                 if (entry["kind"] == "system-error") entry.erase("domain");
         }},
        {"a bridge check with a code", [](json::Value& d) { d["answers"][0]["code"] = 1; }},
        {"an exact text without its text", [](json::Value& d) { d["answers"][0].erase("text"); }},
        {"a pattern beside an exact text", [](json::Value& d) { d["answers"][0]["pattern"] = "^x$"; }},
        {"a member the catalogue does not have", [](json::Value& d) { d["answers"][0]["severity"] = "high"; }},
        {"a command without its bound", [](json::Value& d) { d["commands"]["start"].erase("longestSeconds"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that a problem made by one case cannot hide that the next
        // change goes unnoticed.
        json::Value changed = catalogue().document();
        c.change(changed);
        EXPECT_NE(answers::answerSchema().problems(changed), std::vector<std::string>{});
    }
    // A keyword the checker does not know fails the check instead of passing unchecked.
    answers::JsonSchema unknown(json::Value{{"type", "string"}, {"pattern", "^a"}});
    EXPECT_EQ(unknown.problems("b").size(), 1u);
}

// Every text of the code's table, as the code holds it: a message added to the code without its
// entry fails here.
TEST(AnswerCatalogue, EveryTextOfTheCodeHasItsEntry)
{
    // The loop goes from the code to the catalogue. A text has one of three homes: the notices,
    // the grammar of a composed answer, or an entry of its own; the first two end with continue,
    // so only the last is classified.
    for (const answer_texts::Text& text : answer_texts::all) {
        const std::string id(text.id);
        SCOPED_TRACE(id);
        // This text is no answer but a notice, so it is looked up by id in the list of notices.
        if (id == "approval-required") {
            bool listed = false;
            for (const auto& notice : catalogue().document().at("notices"))
                if (notice.at("id") == id) listed = notice.at("text") == text.text;
            EXPECT_TRUE(listed) << "the catalogue lists no notice \"" << text.text << "\"";
            continue;
        }
        if (text.form == Form::piece) {
            // A piece's id is the id of the composed answer, a dot, and the name of the piece. The
            // part before the dot finds the entry that holds the grammar, the part after it the
            // piece within.
            auto dot = id.find('.');
            const json::Value* grammar = catalogue().entry(id.substr(0, dot));
            // An assertion, because the lines below dereference the pointer.
            ASSERT_NE(grammar, nullptr) << "the catalogue has no grammar for the piece \"" << text.text << "\"";
            std::string name = id.substr(dot + 1);
            // The separator stands in a member of its own beside the list of pieces.
            if (name == "separator") {
                EXPECT_EQ(grammar->at("separator"), text.text);
                continue;
            }
            bool listed = false;
            for (const auto& piece : grammar->at("pieces"))
                if (piece.at("name") == name) listed = piece.at("text") == text.text;
            EXPECT_TRUE(listed) << "the grammar lists no piece " << name << " \"" << text.text << "\"";
            continue;
        }
        const json::Value* entry = catalogue().entry(id);
        ASSERT_NE(entry, nullptr) << "the catalogue has no entry for \"" << text.text << "\"";
        EXPECT_EQ(entry->at("match"), formName(text.form));
        EXPECT_EQ(entry->at("text"), text.text);
        // An empty domain marks a check of the bridge's own; a text with a domain must be listed
        // as a system error with the same domain and code.
        if (text.domain.empty()) {
            EXPECT_EQ(entry->at("kind"), "bridge-check");
        } else {
            EXPECT_EQ(entry->at("kind"), "system-error");
            EXPECT_EQ(entry->at("wordedBy"), "bridge");
            EXPECT_EQ(entry->at("domain"), text.domain);
            EXPECT_EQ(entry->at("code"), text.code);
        }
        // As the bridge writes it, the text finds its own entry and no earlier one.
        std::string written = answer_texts::filled(text.text) + (text.form == Form::prefix ? "what follows" : "");
        // Stays without a value for a bridge check, so that its text is classified as one that
        // came with no domain.
        std::optional<std::string> domain;
        if (!text.domain.empty()) domain = std::string(text.domain);
        EXPECT_EQ(catalogue().classify(written, domain, text.code).id, id) << written;
    }
}

// The nine codes from -1 to 7 go beyond the six names, so some of them have no entry. For those
// the bridge must give the catalogue's name for an unknown status.
TEST(AnswerCatalogue, StatusNamesAreTheBridges)
{
    const json::Value& names = catalogue().document().at("statusNames");
    EXPECT_EQ(names.size(), 6u);
    for (int status = -1; status <= 7; ++status) {
        std::string key = std::to_string(status);
        std::string expected = names.contains(key) ? names.at(key).get<std::string>()
                                                   : catalogue().document().at("unknownStatusName").get<std::string>();
        EXPECT_EQ(Bridge::statusName(status), expected) << status;
    }
}

// Answer lines as the bridge writes them, and lines it never writes.
TEST(AnswerCatalogue, AnswerLineSchema)
{
    // Left without its braces so that it can be spliced into a result, also after another member
    // such as the diagnostics.
    const std::string report = R"("enabled":true,"installed":true,"status":"connected","statusCode":3)";
    // These show how far the schema reaches: diagnostics may accompany a start, a code outside the
    // table goes with "unknown", and an error may have an empty text, an empty domain and a
    // negative code. The domain and the code are either both there or both absent.
    const std::string valid[] = {
        R"({"command":"status","ok":true,"result":{)" + report + R"(},"stage":"load-all-preferences"})",
        R"({"command":"start","ok":true,"result":{"diagnostics":{"state":"connected"},)" + report +
            R"(},"stage":"reload-preferences"})",
        R"({"command":"stop","ok":true,"result":{"enabled":false,"installed":false,"status":"unknown","statusCode":9},"stage":"load-all-preferences"})",
        R"({"command":"read-log","ok":true,"result":{"log":"a\nb"},"stage":"load-all-preferences"})",
        R"({"command":"clear-log","ok":true,"result":{},"stage":"reload-preferences"})",
        R"({"error":"Bridge input must be a JSON object","ok":false,"stage":"initializing"})",
        R"({"error":"","errorCode":-42,"errorDomain":"","ok":false,"stage":"save-preferences"})",
    };
    for (const auto& line : valid)
        EXPECT_EQ(answers::answerLineProblems(json::read(line)), std::vector<std::string>{}) << line;
    // Among the refusals are a status name that disagrees with its code, a result that belongs to
    // another command, an error code without its domain or written as a string, and an error line
    // that claims success or names a command.
    const std::string invalid[] = {
        R"({"command":"status","ok":true,"result":{"enabled":true,"installed":true,"status":"connected","statusCode":2},"stage":"status"})",
        R"({"command":"status","ok":true,"result":{"enabled":true,"installed":true,"status":"unknown","statusCode":5},"stage":"status"})",
        R"({"command":"read-log","ok":true,"result":{)" + report + R"(},"stage":"load-all-preferences"})",
        R"({"command":"clear-log","ok":true,"result":{"log":""},"stage":"load-all-preferences"})",
        R"({"command":"connect","ok":true,"result":{},"stage":"initializing"})",
        R"({"command":"status","ok":true,"result":{)" + report + R"(},"stage":"connecting"})",
        R"({"error":"x","errorCode":5,"ok":false,"stage":"initializing"})",
        R"({"error":"x","errorCode":"5","errorDomain":"D","ok":false,"stage":"initializing"})",
        R"({"error":"x","ok":true,"stage":"initializing"})",
        R"({"error":"x","ok":false,"stage":"initializing","command":"status"})",
        R"(["error"])",
    };
    for (const auto& line : invalid)
        EXPECT_NE(answers::answerLineProblems(json::read(line)), std::vector<std::string>{}) << line;
}

// The startup failure as the code composes it, from a status file and a last disconnect error:
// the catalogue's pattern takes it apart into its pieces, free text holding "; " included.
class ComposedAnswers : public testing::Test {
protected:
    // The directories come first, because startupFailure below only opens the file in them.
    void SetUp() override
    {
        std::filesystem::create_directories(statusFile().parent_path());
        fake::setAppGroupContainer(container.string());
    }
    // The container setting is global; without the reset, later tests would go on using this
    // test's directory.
    void TearDown() override { fake::setAppGroupContainer(std::nullopt); }
    // The file has to lie exactly where the bridge looks for it, below the container set in SetUp.
    std::filesystem::path statusFile() const
    {
        return container / "Library" / "Application Support" / build_settings::displayName / "provider-status.json";
    }
    // Sets up the two sources of the text, the status file and the tunnel's last disconnect error,
    // and lets the bridge compose it. An empty file text means that there is no file. If the
    // bridge throws, the result is "(failed)", so the case fails in its comparisons.
    std::string startupFailure(int status, const std::string& file, std::optional<platform::SystemError> error)
    {
        // Removes what the case before left behind; it is no error if there is no file.
        std::filesystem::remove(statusFile());
        if (!file.empty()) std::ofstream(statusFile(), std::ios::binary) << file;
        tunnel = {};
        tunnel.lastDisconnectError = std::move(error);
        auto manager = fake::makeManager(tunnel);
        fake::VirtualClock clock(1'700'000'000.0);
        // The start time passed here equals the clock's start and the updatedAt the cases write,
        // so the file counts as written by this start.
        auto ended = runInVirtualTime(clock, Bridge::startupFailure(manager, status, 1'700'000'000.0, true));
        return ended.value.value_or("(failed)");
    }

    // Declared before container, which is initialized from its path.
    ScratchDirectory scratchDirectory{"answer-catalogue"};
    const std::filesystem::path container = scratchDirectory.path();
    fake::Tunnel tunnel;
};

// Composes the text and takes it apart again, so a change to the wording on one side alone fails
// here. The groups are compared as a whole: a piece that was not written must not turn up, not
// even as an empty group.
TEST_F(ComposedAnswers, StartupFailureIsTakenApartByItsPattern)
{
    using Groups = std::map<std::string, std::string>;
    // The last member of each status file; the case adds the closing brace.
    const std::string fresh = R"("updatedAt":1700000000)";
    // The one error here whose domain and code have a cause of their own, provider-exited; the
    // other errors end in unknown-system-error.
    const platform::SystemError exited{"NEVPNConnectionErrorDomain", 12,
                                       "The Packet Tunnel provider exited unexpectedly."};
    struct Case {
        const char* name;
        int status;
        std::string file;
        std::optional<platform::SystemError> error;
        // An empty value and a missing group differ: an empty phase in the file still gives a
        // phase group, while the case without a file has only the status name and code.
        Groups groups;
        std::string answerClass;
        std::string cause;
    };
    // The class follows the status code: 1 gives tunnel-failed, 0 gives fix-setup, and 2 and 9
    // give timed-out. The cause follows the disconnect error and is empty where there is none.
    const Case cases[] = {
        {"the status alone",
         1,
         "",
         std::nullopt,
         {{"statusName", "disconnected"}, {"statusCode", "1"}},
         "tunnel-failed",
         ""},
        {"every piece, with \"; \" in the free texts",
         1,
         R"({"state":"disconnected","phase":"tls; retry","lastError":"refused; phase x","lastStopReason":2,)" + fresh +
             "}",
         platform::SystemError{"Some; Domain", -7, "It failed; twice (badly)"},
         {{"statusName", "disconnected"},
          {"statusCode", "1"},
          {"phase", "tls; retry"},
          {"providerError", "refused; phase x"},
          {"stopReason", "2"},
          {"errorDomain", "Some; Domain"},
          {"errorCode", "-7"},
          {"errorDescription", "It failed; twice (badly)"}},
         "tunnel-failed",
         "unknown-system-error"},
        {"empty texts",
         1,
         R"({"state":"error","phase":"","lastError":"",)" + fresh + "}",
         platform::SystemError{"", 0, ""},
         {{"statusName", "disconnected"},
          {"statusCode", "1"},
          {"phase", ""},
          {"providerError", ""},
          {"errorDomain", ""},
          {"errorCode", "0"},
          {"errorDescription", ""}},
         "tunnel-failed",
         "unknown-system-error"},
        {"the end of the wait, connecting",
         2,
         "",
         exited,
         {{"statusName", "connecting"},
          {"statusCode", "2"},
          {"errorDomain", "NEVPNConnectionErrorDomain"},
          {"errorCode", "12"},
          {"errorDescription", "The Packet Tunnel provider exited unexpectedly."}},
         "timed-out",
         "provider-exited"},
        {"an invalid status", 0, "", std::nullopt, {{"statusName", "invalid"}, {"statusCode", "0"}}, "fix-setup", ""},
        {"a status outside the table",
         9,
         "",
         std::nullopt,
         {{"statusName", "unknown"}, {"statusCode", "9"}},
         "timed-out",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message = startupFailure(c.status, c.file, c.error);
        // No domain and no code are passed, because the startup failure is the bridge's own text;
        // a system error's domain and code stand inside it and have to come out of the pattern.
        auto found = catalogue().classify(message, std::nullopt, std::nullopt);
        EXPECT_EQ(found.id, "startup-failure") << message;
        EXPECT_EQ(found.groups, c.groups) << message << "\n" << groupsOf(found);
        EXPECT_EQ(found.answerClass, c.answerClass);
        // The cause is optional, so its absence is compared as an empty id.
        EXPECT_EQ(found.cause ? found.cause->id : "", c.cause);
    }
}

// The tunnel stays at one status that is not disconnected, so each wait runs through its polls to
// the timeout text. That text gives both statuses as numbers, and the current one decides the
// class.
TEST_F(ComposedAnswers, StatusTimeoutIsTakenApartByItsPattern)
{
    const std::pair<int, std::string> cases[] = {{3, "timed-out"}, {5, "timed-out"}, {0, "fix-setup"}};
    for (const auto& [status, answerClass] : cases) {
        tunnel = {};
        // The capture makes a copy of the structured binding for the lambda to keep.
        tunnel.status = [status = status](int) { return status; };
        auto manager = fake::makeManager(tunnel);
        fake::VirtualClock clock(1'700'000'000.0);
        auto ended = runInVirtualTime(clock, Bridge::waitForStatus(manager, Bridge::disconnected, std::nullopt));
        // An assertion, since the failure is dereferenced next.
        ASSERT_TRUE(ended.failure);
        auto found = catalogue().classify(*ended.failure, std::nullopt, std::nullopt);
        EXPECT_EQ(found.id, "status-timeout") << *ended.failure;
        // The expected status is 1, disconnected, in every case; only the current one varies.
        EXPECT_EQ(found.groups,
                  (std::map<std::string, std::string>{{"expected", "1"}, {"current", std::to_string(status)}}));
        EXPECT_EQ(found.answerClass, answerClass);
    }
}

// The texts of the platform layer, as it words them.
TEST(AnswerCatalogue, PlatformErrorsFindTheirEntries)
{
    // Classified with its domain and code, as a system error, unlike the composed texts above.
    auto classified = [](const platform::SystemError& error) {
        return catalogue().classify(error.description, error.domain, error.code).id;
    };
    try {
        // The object is never closed, so reading has to throw; the next line is reached only if it
        // does not.
        json::read("{\"a\":");
        ADD_FAILURE() << "read";
    } catch (const platform::SystemError& error) {
        EXPECT_EQ(classified(error), "json-input-invalid");
    }
    try {
        // The byte 0xFF occurs in no UTF-8 text, so the string can be held as a value but not
        // written as JSON.
        json::write(json::Value("\xff"));
        ADD_FAILURE() << "written";
    } catch (const platform::SystemError& error) {
        EXPECT_EQ(classified(error), "answer-unwritable");
    }
    // A directory on standard input cannot be read.
    int saved = ::dup(STDIN_FILENO);
    // Opening a directory for reading succeeds and only the read fails, which brings the error out
    // of the reading itself. It takes the place of standard input below.
    int directory = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    ::dup2(directory, STDIN_FILENO);
    ::close(directory);
    // The catch lets the test run on to the lines that put the saved standard input back, which
    // later tests in this process need.
    try {
        platform::process::readStandardInputToEnd();
        ADD_FAILURE() << "read";
    } catch (const platform::SystemError& error) {
        EXPECT_EQ(classified(error), "standard-input-unreadable");
    }
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
}

}  // namespace
