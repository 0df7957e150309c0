// The simulated store's own guarantees, through the platform calls the bridge makes.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <limits>
#include <stdexcept>

#include "every_change.h"
#include "platform/network_extension.h"
#include "platform/sim/state/launch_document.h"
#include "platform/sim/state/sim_state.h"
#include "platform/sim/state/transaction.h"
#include "scratch_directory.h"
#include "served_main_loop.h"

namespace {

namespace fs = std::filesystem;
namespace ne = platform::ne;
namespace json = platform::json;

using LoadAllResult =
    std::pair<std::optional<std::vector<ne::TunnelProviderManager::Pointer>>, std::optional<platform::SystemError>>;

// Points the simulated system at a root inside a scratch directory and wraps its asynchronous
// calls into ones that return their result. The root itself is not made here: the first save of a
// test has to create it. Loading and saving wait in different ways, which matters when a helper is
// changed.
class SimStore : public ::testing::Test {
protected:
    // The variable belongs to the whole process, so two of these tests cannot run at the same time
    // in one process.
    void SetUp() override { ::setenv("NETEXT_SIM_ROOT", (directory + "/root").c_str(), 1); }
    void TearDown() override { ::unsetenv("NETEXT_SIM_ROOT"); }

    // For tests that expect loading to succeed. An error fails the test but does not stop it: the
    // caller goes on with an empty list, on which at(0) throws instead of reading past the end.
    static std::vector<ne::TunnelProviderManager::Pointer> loadAll()
    {
        auto [managers, error] = loadedAll();
        EXPECT_FALSE(error);
        return managers.value_or(std::vector<ne::TunnelProviderManager::Pointer>{});
    }

    // Gives the managers and the error together, for tests that expect a failure. The load is made
    // on the main loop and that loop is served on this thread until the handler has run, so the
    // handler may come from the loop itself.
    static LoadAllResult loadedAll()
    {
        return servedUntilHandled<LoadAllResult>([](auto handled) {
            ne::TunnelProviderManager::loadAllFromPreferences([handled](auto managers, auto error) {
                handled({std::move(managers), std::move(error)});
            });
        });
    }

    // Gives nothing when the save succeeded. It blocks on a future without serving the main loop,
    // so it relies on the save's handler running elsewhere or before the call returns; a handler
    // queued on this thread's main loop would leave it waiting for good.
    static std::optional<platform::SystemError> save(ne::TunnelProviderManager& manager)
    {
        std::promise<std::optional<platform::SystemError>> saved;
        manager.saveToPreferences([&](auto error) { saved.set_value(error); });
        return saved.get_future().get();
    }

    // Sets a default protocol because a save without one is refused with code 1, as
    // ManagerWithoutProtocolIsInvalid shows. The manager is not in the store until it is saved.
    static ne::TunnelProviderManager::Pointer newManager(const std::string& description)
    {
        auto manager = ne::TunnelProviderManager::create();
        manager->properties().protocolConfiguration = ne::VpnProtocol{};
        manager->properties().localizedDescription = description;
        return manager;
    }

    // Has to come before the path below, which is initialised from it. The directory goes when the
    // fixture does, after TearDown has unset the variable.
    ScratchDirectory scratchDirectory{"velmoray-store"};
    const std::string directory = scratchDirectory.path();
};

// Two loads give two separate copies at the same revision. Saving one moves the entry's revision
// on, so the other's save must fail with code 4 and leave the first change in place.
TEST_F(SimStore, SaveFromAStaleCopyIsRefused)
{
    ASSERT_FALSE(save(*newManager("first")));
    auto mine = loadAll().at(0);
    auto theirs = loadAll().at(0);
    theirs->properties().localizedDescription = "changed by someone else";
    ASSERT_FALSE(save(*theirs));
    mine->properties().localizedDescription = "would overwrite it";
    auto error = save(*mine);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "NEVPNErrorDomain");
    EXPECT_EQ(error->code, 4);
    EXPECT_EQ(loadAll().at(0)->properties().localizedDescription, "changed by someone else");
}

// Revisions come from one counter for the whole store, not one per entry. An entry that is removed
// and set again therefore gets a number its old copy has never seen; counting from 1 again would
// make the old copy look current.
TEST_F(SimStore, AnEntryRemovedAndSetAgainIsStillNewToAnOldCopy)
{
    ASSERT_FALSE(save(*newManager("first")));
    auto stale = loadAll().at(0);
    ASSERT_TRUE(sim::transact(sim::Wait::bounded, [](sim::State& state) {
                    // Taken by value, because storing the empty list replaces the list it comes
                    // from.
                    sim::SavedConfiguration entry = state.preferences()->configurations.at(0);
                    state.storeConfigurations({});
                    entry.localizedDescription = "set again";
                    state.storeConfigurations({entry});
                }).ok());
    stale->properties().localizedDescription = "stale";
    auto error = save(*stale);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 4);
}

// A successful save must leave the manager with the identifier and revision it was stored under.
// Without the revision the second save would be refused as stale; without the identifier it would
// add a second entry.
TEST_F(SimStore, SavesOfTheSameCopyFollowEachOther)
{
    auto manager = newManager("first");
    ASSERT_FALSE(save(*manager));
    manager->properties().localizedDescription = "second";
    ASSERT_FALSE(save(*manager));
    auto all = loadAll();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]->properties().localizedDescription, "second");
}

// The refusal comes before anything is stored, so the list loaded afterwards is empty and loading
// it is not an error.
TEST_F(SimStore, ManagerWithoutProtocolIsInvalid)
{
    auto manager = ne::TunnelProviderManager::create();
    auto error = save(*manager);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 1);
    EXPECT_TRUE(loadAll().empty());
}

// Each record reads back what it wrote, through the file form.
TEST(SimModel, RecordsReadBackWhatTheyWrote)
{
    sim::TunnelState tunnel;
    // This reference is used again after connection("B") adds another record, so it relies on the
    // existing records staying where they are when one is added.
    sim::ConnectionRecord& record = tunnel.connection("A");
    record.status = sim::RawStatus::disconnecting;
    // The length is given because the value holds a NUL: the bytes are FF 00 78, and building the
    // string from the literal alone would stop after the first. FF is not valid UTF-8 either, so
    // the file form cannot hold the value as plain text.
    record.recordStart({{"runtimeConfig", std::string("\xff\0x", 3)}});
    record.script = {-1, 3};
    record.disconnectError = platform::SystemError{"D", -7, "T"};
    tunnel.connection("B");
    tunnel.provider.launched(42, 99, "A");
    tunnel.provider.stopping = true;
    EXPECT_EQ(sim::TunnelState::fromFile(json::write(tunnel.write())), tunnel);
    EXPECT_EQ(record.lastStartOptions->at("runtimeConfig").length, 3u);

    sim::ExtensionService service;
    service.activate("X", "system-extensions/X.systemextension");
    service.policy = {sim::PolicyKind::fail, {"E", 4, "no"}};
    service.beginRequest("X");
    service.recordReplacementAnswer(1);
    EXPECT_EQ(sim::ExtensionService::read(json::read(json::write(service.write()))), service);
    // The first round trip had a failing policy and a begun request. This one adds a finished
    // request, 0a1b, and one still waiting, 2c3d, so both kinds of record go through the file
    // form.
    service.policy = {sim::PolicyKind::approval, {}};
    service.wait("Y", "0a1b");
    service.finish(sim::RequestOutcome::denied);
    service.wait("Y", "2c3d");
    EXPECT_EQ(sim::ExtensionService::read(json::read(json::write(service.write()))), service);

    sim::Faults faults;
    faults.armed[sim::FaultOperation::startTunnel] = {{"D", 1, "T"}, 2, std::nullopt};
    EXPECT_EQ(sim::Faults::read(json::read(json::write(faults.write()))), faults);

    sim::Controls controls{sim::ProviderReply::file, "text"};
    EXPECT_EQ(sim::Controls::read(json::read(json::write(controls.write()))), controls);
}

// The number after the error is how many calls pass before the fault fires. With 2, the first two
// calls pass and the third and fourth fail; with no limit on its times the fault stays armed. An
// operation that was never armed gives nothing.
TEST(SimModel, AFaultCountsDownThenStaysArmed)
{
    sim::Faults faults;
    faults.armed[sim::FaultOperation::savePreferences] = {{"D", 3, "T"}, 2, std::nullopt};
    std::vector<bool> fired;
    for (int call = 0; call < 4; ++call) fired.push_back(faults.take(sim::FaultOperation::savePreferences).has_value());
    EXPECT_EQ(fired, std::vector<bool>({false, false, true, true}));
    EXPECT_FALSE(faults.take(sim::FaultOperation::startTunnel));
}

// The last number limits how often the fault fires. With 1 and 2, one call passes, the next two
// fail, and the fourth and fifth pass again because the fault has been used up.
TEST(SimModel, AFaultOfSomeTimesFiresThoseTimesThenIsGone)
{
    sim::Faults faults;
    faults.armed[sim::FaultOperation::startTunnel] = {{"D", 3, "T"}, 1, 2};
    EXPECT_EQ(sim::Faults::read(json::read(json::write(faults.write()))), faults);
    std::vector<bool> fired;
    for (int call = 0; call < 5; ++call) fired.push_back(faults.take(sim::FaultOperation::startTunnel).has_value());
    EXPECT_EQ(fired, std::vector<bool>({false, true, true, false, false}));
    // The used-up fault must be removed, not kept with a count of zero, or the state would still
    // list it as armed.
    EXPECT_FALSE(faults.contains(sim::FaultOperation::startTunnel));

    // A control without a text must leave the member out altogether, not write it as null, and the
    // shorter form must still read back as equal.
    sim::Controls controls{sim::ProviderReply::silent, std::nullopt};
    EXPECT_EQ(json::write(controls.write()), R"({"providerReply":"silent"})");
    EXPECT_EQ(sim::Controls::read(controls.write()), controls);
}

// The oldest answers are dropped first. Of the answers 0 to 249 the last hundred remain, so the
// front is 150 and the back 249.
TEST(SimModel, ReplacementAnswersKeepTheLastHundred)
{
    sim::ExtensionService service;
    for (int answer = 0; answer < 250; ++answer) service.recordReplacementAnswer(answer);
    ASSERT_EQ(service.replacementAnswers.size(), 100u);
    EXPECT_EQ(service.replacementAnswers.front(), 150);
    EXPECT_EQ(service.replacementAnswers.back(), 249);
}

// Members the records do not know, here "extra" and the protocol's "username", come from the
// stored entry. Those they do know come from the new one even when it has none: its missing server
// address removes "old" instead of letting it through.
TEST(SimModel, ASaveKeepsWhatItDoesNotModel)
{
    auto store = sim::Preferences::read(
        R"({"configurations":[{"identifier":"A","enabled":true,"extra":[1],"protocol":{"class":"NETunnelProviderProtocol","username":"u","serverAddress":"old"}}]})");
    ASSERT_TRUE(store);
    const sim::SavedConfiguration& stored = store->configurations.at(0);
    sim::SavedConfiguration modelled;
    modelled.identifier = "A";
    modelled.enabled = false;
    modelled.protocol = sim::SavedProtocol{"NETunnelProviderProtocol", "P", std::nullopt, std::nullopt, {}};
    EXPECT_EQ(
        stored.savedOver(modelled).write(),
        json::read(
            R"({"identifier":"A","enabled":false,"extra":[1],"protocol":{"class":"NETunnelProviderProtocol","username":"u","providerBundleIdentifier":"P"}})"));
}

// The first list gives A revision 1 and B revision 2. The same list again changes nothing and
// returns false. In the third, B has only moved and keeps 2, the changed A takes 3 and the new C
// takes 4, so position alone is not a change.
TEST(SimModel, ReplacingTheListBumpsOnlyWhatChanged)
{
    auto entry = [](const char* identifier, const char* description) {
        sim::SavedConfiguration configuration;
        configuration.identifier = identifier;
        configuration.localizedDescription = description;
        return configuration;
    };
    sim::Preferences preferences;
    ASSERT_TRUE(preferences.replaceConfigurations({entry("A", "a"), entry("B", "b")}));
    EXPECT_FALSE(preferences.replaceConfigurations({entry("A", "a"), entry("B", "b")}));
    ASSERT_TRUE(preferences.replaceConfigurations({entry("B", "b"), entry("A", "changed"), entry("C", "c")}));
    EXPECT_EQ(preferences.revisions, (sim::Revisions{{"A", 3}, {"B", 2}, {"C", 4}}));
    EXPECT_EQ(preferences.lastRevision, 4);
    auto read = sim::Preferences::read(preferences.write());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->configurations, preferences.configurations);
    EXPECT_EQ(read->revisions, preferences.revisions);
}

// The option's bytes are C3 28 00: a broken UTF-8 sequence and a NUL, which plain text in the
// document could not carry. Option text that cannot be decoded, such as "zz", must make the read
// throw instead of giving the provider an empty or shortened option.
TEST(SimModel, TheLaunchDocumentCarriesBytes)
{
    sim::LaunchDocument document{7,
                                 "A",
                                 {{"runtimeConfig", std::string("\xc3(\0", 3)}},
                                 json::Object{{"configRevision", 2}}};
    auto read = sim::LaunchDocument::read(document.write());
    EXPECT_EQ(read.options, document.options);
    EXPECT_EQ(read.launch, 7);
    EXPECT_EQ(read.providerConfiguration, document.providerConfiguration);
    EXPECT_THROW(sim::LaunchDocument::read(R"({"launch":1,"identifier":"A","options":{"runtimeConfig":"zz"}})"),
                 std::exception);
}

// How each waiting request ends, as its bridge learns it from the state.
TEST(SimModel, EachRequestLearnsItsOwnOutcome)
{
    // Both beginRequest() and wait() return the token of the waiting request they push out, or
    // nothing. A new request pushes out one for its own identifier as soon as it begins, but one
    // for another identifier only when it starts to wait itself, because there is a single pending
    // place.
    sim::ExtensionService service;
    EXPECT_EQ(service.beginRequest("X"), std::nullopt);
    EXPECT_EQ(service.wait("X", "01"), std::nullopt);
    EXPECT_EQ(service.outcomeOf("01"), std::nullopt);
    // A newer request for the same identifier supersedes it, whatever the newer one then does.
    EXPECT_EQ(service.beginRequest("X"), "01");
    EXPECT_EQ(service.outcomeOf("01"), sim::RequestOutcome::superseded);
    EXPECT_EQ(service.pending, std::nullopt);
    // Another identifier's request leaves it waiting until that one waits too.
    service.wait("X", "02");
    // Y has only begun, so X's request 02 keeps its place; the wait below is what takes it and
    // returns 02.
    EXPECT_EQ(service.beginRequest("Y"), std::nullopt);
    EXPECT_EQ(service.outcomeOf("02"), std::nullopt);
    EXPECT_EQ(service.wait("Y", "03"), "02");
    EXPECT_EQ(service.outcomeOf("02"), sim::RequestOutcome::superseded);
    service.finish(sim::RequestOutcome::approved);
    EXPECT_EQ(service.outcomeOf("03"), sim::RequestOutcome::approved);
    service.wait("X", "04");
    service.finish(sim::RequestOutcome::denied);
    EXPECT_EQ(service.outcomeOf("04"), sim::RequestOutcome::denied);
    // A denial is an answer and carries no error; the refusal below does.
    EXPECT_EQ(service.errorOf("04"), std::nullopt);
    // A copy refused when it was approved: its bridge learns why.
    service.wait("X", "05");
    const sim::SystemError refusal{"OSSystemExtensionErrorDomain", 8, "Code signature invalid: /x is a symbolic link."};
    service.finish(sim::RequestOutcome::refused, refusal);
    EXPECT_EQ(service.outcomeOf("05"), sim::RequestOutcome::refused);
    EXPECT_EQ(service.errorOf("05"), refusal);
    // Gone with the state, as after a reset.
    EXPECT_EQ(sim::ExtensionService{}.outcomeOf("04"), sim::RequestOutcome::cancelled);
    // Counts the calls to beginRequest(), two for X and one for Y; the waits made directly do not
    // add to it.
    EXPECT_EQ(service.requests, 3);
    EXPECT_EQ(sim::ExtensionService::read(json::read(json::write(service.write()))), service);
}

// Tokens 1000 to 1249 are finished in turn and the last hundred are kept, so the oldest left is
// 1150. The digits alone also make them valid hexadecimal.
TEST(SimModel, OutcomesAreBoundedAndTokensChecked)
{
    sim::ExtensionService service;
    for (int i = 0; i < 250; ++i) {
        service.wait("X", std::to_string(1000 + i));
        service.finish(sim::RequestOutcome::denied);
    }
    ASSERT_EQ(service.finished.size(), 100u);
    EXPECT_EQ(service.finished.front().token, "1150");
    // A token names a file, so one that is not plain hexadecimal is not taken from the state.
    auto read = sim::ExtensionService::read(json::read(
        R"({"pending":{"identifier":"X","token":"../../x"},"finished":[{"token":"/","outcome":"denied"},{"token":"ab","outcome":"bogus"}]})"));
    // A bad token or an unknown outcome drops that record alone. The read does not throw, so one
    // damaged record does not make the rest of the service's state unreadable.
    EXPECT_EQ(read.pending, std::nullopt);
    EXPECT_TRUE(read.finished.empty());
}

}  // namespace

namespace {

// Takes the member out of the object, so that what is left is what the record does not model.
std::optional<json::Value> take(json::Object& object, const char* key)
{
    // Gives nothing when the member is absent, but a JSON null when it is present as null; callers
    // that check for absence must not take one for the other. The value is moved out before the
    // erase destroys its place.
    auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    json::Value value = std::move(found->second);
    object.erase(found);
    return value;
}

// Throws when the member is not a string, so it is meant for entries whose types have been checked
// already.
std::optional<std::string> takeText(json::Object& object, const char* key)
{
    auto value = take(object, key);
    if (!value) return std::nullopt;
    return value->get<std::string>();
}

// An entry that passed configurationProblem(), read from its document.
sim::SavedConfiguration entryOfDocument(json::Value entry)
{
    // Starts with the whole object as unmodelled and takes the known members out one by one.
    // Whatever nobody took stays behind, so a member that is new to the records is kept without
    // being named here.
    sim::SavedConfiguration configuration;
    configuration.unmodelled = std::move(entry.get_ref<json::Object&>());
    json::Object& rest = configuration.unmodelled;
    // Dereferenced without a check: an entry without a usable identifier does not pass
    // configurationProblem(). The protocol's class below rests on the same condition.
    configuration.identifier = *takeText(rest, "identifier");
    configuration.localizedDescription = takeText(rest, "localizedDescription");
    if (auto flag = take(rest, "enabled")) configuration.enabled = flag->get<bool>();
    if (auto flag = take(rest, "onDemandEnabled")) configuration.onDemandEnabled = flag->get<bool>();
    configuration.onDemandRules = take(rest, "onDemandRules");
    if (auto protocol = take(rest, "protocol")) {
        sim::SavedProtocol read;
        // The same method one level down, so the protocol's own unknown members, such as a
        // username, stay with the protocol and do not mix with the entry's.
        read.unmodelled = std::move(protocol->get_ref<json::Object&>());
        read.className = *takeText(read.unmodelled, "class");
        read.providerBundleIdentifier = takeText(read.unmodelled, "providerBundleIdentifier");
        read.serverAddress = takeText(read.unmodelled, "serverAddress");
        if (auto configurationObject = take(read.unmodelled, "providerConfiguration"))
            read.providerConfiguration = std::move(configurationObject->get_ref<json::Object&>());
        configuration.protocol = std::move(read);
    }
    return configuration;
}

// The store as a whole document reads it: json::read, then each entry checked and read.
std::optional<sim::Preferences> readThroughDocument(std::string_view bytes)
{
    // A plain second implementation that the one-pass reader is measured against. It should stay
    // simple and independent of sim::Preferences::read(), since a mistake shared by both would go
    // unnoticed.
    json::Value document;
    try {
        document = json::read(bytes);
    } catch (const platform::SystemError&) {
        return std::nullopt;
    }
    if (!document.is_object()) return std::nullopt;
    auto list = document.find("configurations");
    if (list == document.end() || !list->is_array()) return std::nullopt;
    // The entries are all checked before the first is built, because one unfit entry refuses the
    // whole store and building moves the values out of the document.
    for (const auto& entry : *list)
        if (sim::configurationProblem(entry)) return std::nullopt;
    sim::Preferences preferences;
    for (auto& entry : *list) preferences.configurations.push_back(entryOfDocument(std::move(entry)));
    // Revisions are forgiving where entries are strict. A member that is not an object is ignored
    // and a value that is not an integer is skipped: {"A":1,"B":2.5} keeps A alone, and the store
    // still reads.
    if (auto revisions = document.find("revisions"); revisions != document.end() && revisions->is_object())
        for (const auto& [identifier, revision] : revisions->items())
            if (revision.is_number_integer()) preferences.revisions.set(identifier, revision.get<std::int64_t>());
    if (auto last = document.find("lastRevision"); last != document.end() && last->is_number_integer())
        preferences.lastRevision = last->get<std::int64_t>();
    return preferences;
}

// Arrays inside one another, for testing the depth limit: three levels give [[[]]].
std::string nested(int levels)
{
    return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

// The store as a reader reads it that takes each entry checked, not built, and builds it from its
// bytes afterwards, as a loaded manager does at first use; what the sink was given of the entry
// must be what the entry holds.
class CheckedEntries final : public sim::EntrySink {
public:
    // Asks the reader to hand over an entry's bytes instead of building the entry in full.
    bool takesStoredEntries() const override { return true; }
    // The views given to add() point into this file, so the sink shares its ownership for as long
    // as it may read them.
    void keep(std::shared_ptr<const sim::FileBytes> file) override { file_ = std::move(file); }
    // An empty view means that the given entry is complete and can be kept. Otherwise it is only
    // sure to hold what the checks below compare, and the full entry has to be built from the
    // bytes.
    void add(sim::SavedConfiguration&& given, std::string_view stored) override
    {
        if (stored.empty()) {
            entries.push_back(std::move(given));
            return;
        }
        // The view must lie inside the kept file. One into a temporary buffer might still compare
        // equal here, yet would dangle for a manager that builds its properties later.
        EXPECT_TRUE(file_ && stored.data() >= file_->data() &&
                    stored.data() + stored.size() <= file_->data() + file_->size());
        sim::SavedConfiguration built = sim::readStoredEntry(stored);
        EXPECT_EQ(given.identifier, built.identifier);
        EXPECT_EQ(given.isTunnelProvider(), built.isTunnelProvider());
        // The provider's identifier is compared for tunnel providers only, and only for them is
        // the protocol dereferenced; an entry may have none.
        if (built.isTunnelProvider()) {
            EXPECT_EQ(given.protocol->providerBundleIdentifier, built.protocol->providerBundleIdentifier);
        }
        entries.push_back(std::move(built));
    }
    // Lets the reader drop entries it has already handed over, as it must when a second
    // "configurations" member takes the place of the first.
    void clear() override { entries.clear(); }

    std::vector<sim::SavedConfiguration> entries;

private:
    std::shared_ptr<const sim::FileBytes> file_;
};

// Reads through the checking sink and puts the result into the shape the ordinary reader gives, so
// that the two can be compared. The sink needs the file before reading starts, because add() tests
// each view against it.
std::optional<sim::Preferences> readChecked(const std::string& bytes)
{
    CheckedEntries checked;
    auto file = std::make_shared<const sim::FileBytes>(bytes);
    checked.keep(file);
    auto read = sim::Preferences::read(file->view(), checked);
    if (!read) return read;
    read->configurations = std::move(checked.entries);
    // Revisions may still be looked up in the file's text, so the result has to hold the file
    // after this function's own pointer is gone.
    read->file = file;
    return read;
}

// Revisions read from their text as they would be from the list.
void expectSameRevisions(const sim::Preferences& checked, const sim::Preferences& expected)
{
    // In the written-out cases F occurs only inside E's object and Z not at all. Both must
    // therefore read as an identifier without a revision, which catches a search of the text that
    // strays into nested values.
    for (const char* identifier : {"A", "B", "C", "D", "E", "F", "G", "Z"})
        EXPECT_EQ(checked.revisionOf(identifier), expected.revisionOf(identifier)) << identifier;
}

}  // namespace

// The store is read in one pass, without a document of the whole file; it must take and refuse
// exactly what reading the document and checking each entry does.
TEST(SimModel, TheStoreReadsAsItsDocumentDoes)
{
    // Holds each member the records know, and unknown ones both in the entry and in the protocol.
    // The numbers include a fraction, a negative and the largest unsigned 64-bit value, which a
    // reader that went through double or a signed type would change.
    const std::string entry = R"({"identifier":"A","localizedDescription":"a","enabled":true,"onDemandEnabled":false,)"
                              R"("onDemandRules":[{"action":"connect","n":[1.5,-2,18446744073709551615]}],)"
                              R"("protocol":{"class":"NETunnelProviderProtocol","providerBundleIdentifier":"P",)"
                              R"("serverAddress":"s","providerConfiguration":{"configRevision":2,"deep":{"x":[null]}},)"
                              R"("username":"u","passwordReference":[1,{"k":true}]},"extra":{"a":[[],{}]}})";
    auto store = [](const std::string& list, const std::string& rest = R"(,"revisions":{"A":3},"lastRevision":3)") {
        return R"({"configurations":)" + list + rest + "}";
    };
    // Puts the members after an identifier "A", so a case that gives "identifier" again is also a
    // repeated member whose last value must win.
    auto with = [&](const std::string& members) { return store(R"([{"identifier":"A",)" + members + "}]"); };
    // The nested() cases come in pairs around the depth limit. The value of "extra" lies inside
    // three containers, the document, the list and the entry, so maximumDepth - 3 levels reach the
    // limit and one more passes it. Inside "protocol" there are four containers, so each number is
    // one lower. A new container level in the store would shift them all.
    const std::string cases[] = {
        store("[" + entry + "," + R"({"identifier":"B"})" + "]"),
        store("[]", ""),
        store("[" + entry + "]",
              R"(,"revisions":{"A":1,"B":2.5,"C":"x","D":[1],"E":{"F":1},"G":-4},"lastRevision":9,"other":[1])"),
        store("[]", R"(,"revisions":{"A":1,"A":"x"},"lastRevision":1,"lastRevision":2.0)"),
        store("[]", R"(,"revisions":{"B":1,"A":2,"A":3},"lastRevision":3)"),
        store("[]", R"(,"revisions":[1],"lastRevision":"7")"),
        store("[]", R"(,"revisions":{"A":1},"revisions":{"B":2},"lastRevision":{"x":1})"),
        store("[]", R"(,"lastRevision":18446744073709551615)"),
        R"({"configurations":1,"configurations":[]})",
        R"({"configurations":[],"configurations":{}})",
        R"({"configurations":[1],"configurations":[{"identifier":"B"}]})",
        R"({"revisions":{"A":1},"configurations":[{"identifier":"A"}]})",
        // What makes an entry unfit.
        store("[1]"),
        store("[[]]"),
        store(R"([{"identifier":"A"},null])"),
        store(R"([{}])"),
        with(R"("identifier":"")"),
        with(R"("identifier":5)"),
        with(R"("localizedDescription":1)"),
        with(R"("enabled":"yes")"),
        with(R"("onDemandEnabled":null)"),
        with(R"("onDemandRules":{})"),
        with(R"("onDemandRules":[{},1])"),
        with(R"("protocol":[])"),
        with(R"("protocol":"p")"),
        with(R"("protocol":{})"),
        with(R"("protocol":{"class":1})"),
        with(R"("protocol":{"class":"c","providerBundleIdentifier":2})"),
        with(R"("protocol":{"class":"c","serverAddress":null})"),
        with(R"("protocol":{"class":"c","providerConfiguration":[]})"),
        // A member given twice counts as its last.
        with(R"("enabled":"x","enabled":true)"),
        with(R"("enabled":true,"enabled":"x")"),
        with(R"("protocol":{"class":1},"protocol":{"class":"c"})"),
        with(R"("protocol":{"class":"c"},"protocol":1)"),
        with(R"("protocol":{"class":"c"},"protocol":{"serverAddress":"s"})"),
        with(R"("protocol":{"class":"c","class":2})"),
        with(R"("protocol":{"class":2,"class":"c","x":1,"x":[2]})"),
        with(R"("extra":1,"extra":{"b":2},"identifier":"B")"),
        with(R"("onDemandRules":[1],"onDemandRules":[{"a":1}])"),
        with(R"("localizedDescription":"q\"\u00e9\n","onDemandRules":[{"a":"\u0041"}],)"
             R"("protocol":{"class":"NETunnelProvider\u0050rotocol","providerBundleIdentifier":"P\u0051"})"),
        // What the reader refuses, or the store cannot be.
        "[]",
        R"({"configurations":[]} )" + std::string(1, '\0'),
        R"({"configurations":[)",
        R"({"configurations":[],})",
        "{}",
        with(R"("extra":)" + nested(json::maximumDepth - 3)),
        with(R"("extra":)" + nested(json::maximumDepth - 2)),
        with(R"("protocol":{"class":"c","x":)" + nested(json::maximumDepth - 4) + "}"),
        with(R"("protocol":{"class":"c","x":)" + nested(json::maximumDepth - 3) + "}"),
        "\"text\"",
        "",
        // A number too large for a double, where revisions are read straight from the text.
        R"({"configurations":[],"revisions":{"A":)" + std::string(400, '1') + "}}",
        R"({"configurations":[],"revisions":{"A":)" + std::string(19, '9') + "}}",
    };
    for (const auto& bytes : cases) {
        // Shortened for the message only; the deeply nested cases and the long number would bury
        // it.
        SCOPED_TRACE(bytes.size() > 200 ? bytes.substr(0, 200) : bytes);
        auto expected = readThroughDocument(bytes);
        auto read = sim::Preferences::read(bytes);
        // Has to stop the test when it fails, since what follows dereferences both results. When
        // both refuse the store, the case has passed and the loop goes on.
        ASSERT_EQ(read.has_value(), expected.has_value());
        if (!read) continue;
        EXPECT_EQ(read->configurations, expected->configurations);
        EXPECT_EQ(read->revisions, expected->revisions);
        EXPECT_EQ(read->lastRevision, expected->lastRevision);
        // Also compares the written form, so a difference that equality of the records does not
        // show would still appear in the file.
        EXPECT_EQ(read->write(), expected->write());
        auto checked = readChecked(bytes);
        ASSERT_TRUE(checked);
        EXPECT_EQ(checked->configurations, expected->configurations);
        expectSameRevisions(*checked, *expected);
    }
    // The loop above leaves a refused case before it reaches the checking reader, so this pass
    // makes sure that reader refuses the same ones.
    for (const auto& bytes : cases) EXPECT_EQ(readChecked(bytes).has_value(), readThroughDocument(bytes).has_value());
}

namespace {

// The check made for each changed store. A failed ASSERT leaves this function only, so the
// remaining changes are still tried. The checking reader is compared before the early return,
// which covers the refused stores as well.
void expectReadAsItsDocument(const std::string& bytes)
{
    SCOPED_TRACE(bytes);
    auto expected = readThroughDocument(bytes);
    auto read = sim::Preferences::read(bytes);
    ASSERT_EQ(read.has_value(), expected.has_value());
    ASSERT_EQ(readChecked(bytes).has_value(), expected.has_value());
    if (!read) return;
    EXPECT_EQ(read->configurations, expected->configurations);
    EXPECT_EQ(read->revisions, expected->revisions);
    EXPECT_EQ(read->lastRevision, expected->lastRevision);
    auto checked = readChecked(bytes);
    ASSERT_TRUE(checked);
    EXPECT_EQ(checked->configurations, expected->configurations);
    expectSameRevisions(*checked, *expected);
}

}  // namespace

// The same for every cut and every changed byte of a store, which reaches each way an entry or
// the document can go wrong.
TEST(SimModel, EveryChangeOfAStoreReadsAsItsDocumentDoes)
{
    // Short, because the number of changes grows with its length, yet with known and unknown
    // members at both levels and both revision members.
    const std::string store =
        R"({"configurations":[{"enabled":true,"identifier":"A","onDemandRules":[{"a":1}],"x":[2],)"
        R"("protocol":{"class":"c","providerConfiguration":{"k":"v"},"serverAddress":"s","y":{}}},)"
        R"({"identifier":"B","localizedDescription":"b","onDemandEnabled":false}],"lastRevision":2,)"
        R"("revisions":{"A":1,"B":2}})";
    // The characters are those that change the meaning of JSON: quotes, digits, brackets,
    // separators, the first letters of true and null, a backslash and a space.
    forEveryChange(store, "\"01[]{}:,tn\\ ", expectReadAsItsDocument);
}

// A checking reader takes entries and revisions in the writer's form straight from the text; every
// change of such a store, each a text that it must take as the events would or leave to them,
// reads as its document does.
TEST(SimModel, EveryChangeOfAStoreInTheWritersFormReadsAsItsDocumentDoes)
{
    // Two bytes of UTF-8 that the writer leaves unescaped. They are used in a value, as an
    // identifier and as a revision's key, so a change can break the character in each of these
    // places.
    const std::string e = "\xC3\xA9";
    const std::string store =
        R"({"configurations":[{"enabled":false,"identifier":"A","localizedDescription":"Other",)"
        R"("onDemandEnabled":true,"protocol":{"class":"NEVPNProtocolIKEv2","serverAddress":"s"}},)"
        R"({"identifier":"B","protocol":{"class":"NETunnelProviderProtocol",)"
        R"("providerBundleIdentifier":"P","serverAddress":")" +
        e + R"("}},{"identifier":")" + e +
        R"("}],)"
        R"("lastRevision":12,"revisions":{"A":-10,"B":0,")" +
        e + R"(":123456789012345678}})";
    auto read = sim::Preferences::read(store);
    ASSERT_TRUE(read);
    // Shows that the text really is in the writer's form, apart from the final newline. If the
    // writer changed its form, the test would otherwise go on passing without reaching the direct
    // path it is for.
    ASSERT_EQ(store + "\n", read->write());
    // The last character, \x80, is a UTF-8 continuation byte: valid straight after a lead byte
    // such as C3, and broken text elsewhere.
    forEveryChange(store, "\"09-[]{}:,tf\\ \x80", expectReadAsItsDocument);
}

namespace {

// Makes a copy that is sure to differ. The description needs escaping, and the flag is flipped
// with an absent one taken as false. The flip matters when a changed copy is changed again, since
// the description is then the same as before.
sim::SavedConfiguration changedCopy(sim::SavedConfiguration configuration)
{
    configuration.localizedDescription = "changed \"/\" \xC3\xA9";
    configuration.enabled = !configuration.enabled.value_or(false);
    return configuration;
}

// What a save of each entry, changed or as it is, and of new ones, leaves in the store when only
// that entry is built and the others are copied as bytes: what a save of the whole store leaves,
// entry for entry; the other entries' bytes as they were; a store that is its reader's again; and
// for a store in the writer's form, the very bytes the writer writes.
void expectSavedAsTheWholeStoreIs(const std::string& bytes)
{
    SCOPED_TRACE(bytes);
    auto whole = sim::Preferences::read(bytes);
    // The form under test: it works on the store's bytes, while the whole store read above serves
    // as the measure.
    auto stored = sim::StoredPreferences::read(std::make_shared<const sim::FileBytes>(bytes));
    ASSERT_EQ(stored.has_value(), whole.has_value());
    if (!whole) return;
    std::vector<std::string> entryBytes;
    {
        // Collects the bytes of each entry as they stand in the store. It copies them into
        // strings, so it has no need to keep the file.
        struct Entries final : sim::EntrySink {
            std::vector<std::string>& bytes;
            explicit Entries(std::vector<std::string>& into) : bytes(into) {}
            bool takesStoredEntries() const override { return true; }
            void add(sim::SavedConfiguration&&, std::string_view stored) override { bytes.emplace_back(stored); }
            void clear() override { bytes.clear(); }
        } entries(entryBytes);
        ASSERT_TRUE(sim::Preferences::read(bytes, entries));
    }
    // Each entry is saved once as it is, which must count as no change, and once changed. The two
    // new entries below must be appended.
    std::vector<sim::SavedConfiguration> saves;
    for (const auto& configuration : whole->configurations) {
        saves.push_back(configuration);
        saves.push_back(changedCopy(configuration));
    }
    sim::SavedConfiguration added;
    added.identifier = "N";
    added.protocol = sim::SavedProtocol{"NETunnelProviderProtocol", "P", std::nullopt, json::Object{{"k", 1}}, {}};
    saves.push_back(added);
    // Quotes, a slash, a backslash and a non-ASCII character in the identifier have to be escaped
    // alike in the entry and in the key of its revision, or the two no longer belong together.
    added.identifier = "escaped \"/\\ \xC3\xA9";
    saves.push_back(added);
    // Only a store that was in the writer's form to begin with can be compared byte for byte. In
    // another form the untouched entries keep their own spacing and member order, which a full
    // write would not.
    const bool writersForm = bytes == whole->write();
    auto expectSame = [&](const sim::StoredPreferences& next, const sim::Preferences& expected,
                          const std::string& identifier) {
        // The new bytes are read from scratch, so the result must be a valid store in its own
        // right and not merely agree with what the object remembers.
        auto reread = sim::Preferences::read(next.bytes());
        ASSERT_TRUE(reread);
        EXPECT_EQ(reread->configurations, expected.configurations);
        EXPECT_EQ(reread->revisions, expected.revisions);
        EXPECT_EQ(reread->lastRevision, expected.lastRevision);
        if (writersForm) {
            EXPECT_EQ(next.bytes(), expected.write());
        }
        // What the next call on the same store finds.
        for (const auto& configuration : expected.configurations)
            EXPECT_EQ(next.revisionOf(configuration.identifier), expected.revisionOf(configuration.identifier));
        // Must give the one entry and its revision, with the revision counter of the whole store;
        // a counter cut down to this entry could hand out a number that is already taken.
        sim::Preferences only = next.withOnly(identifier);
        ASSERT_EQ(only.configurations.size(), 1u);
        EXPECT_EQ(only.configurations[0], *expected.find(identifier));
        EXPECT_EQ(only.revisionOf(identifier), expected.revisionOf(identifier));
        EXPECT_EQ(only.lastRevision, expected.lastRevision);
    };
    for (const auto& save : saves) {
        SCOPED_TRACE(save.identifier);
        // A fresh copy for each save. put() returns a new store and leaves the old one as it was,
        // so each save starts from the same original on both sides.
        sim::Preferences expected = *whole;
        auto next = stored->put(save);
        // An empty result from put() means the same as false from putConfiguration(): the entry
        // was already stored like this and nothing needs writing.
        ASSERT_EQ(next.has_value(), expected.putConfiguration(save));
        if (!next) continue;
        expectSame(*next, expected, save.identifier);
        // Counts the entries that have the saved identifier. Only the first of them is replaced,
        // so it is skipped here, while a later duplicate must keep its bytes. With two entries
        // "O", saving "O" leaves the second as it was.
        std::size_t same = 0;
        for (std::size_t at = 0; at < whole->configurations.size(); ++at)
            if (whole->configurations[at].identifier != save.identifier || same++ > 0) {
                EXPECT_NE(next->bytes().find(entryBytes[at]), std::string::npos) << entryBytes[at];
            }
        // A second save, over what the first one left.
        const sim::SavedConfiguration second = changedCopy(*expected.find(save.identifier));
        // Works on the result of the first save, so positions remembered from the original bytes
        // and not moved along with the change would show up here.
        auto again = next->put(second);
        ASSERT_EQ(again.has_value(), expected.putConfiguration(second));
        if (again) expectSame(*again, expected, second.identifier);
    }
}

}  // namespace

TEST(SimModel, ASaveOfOneEntryLeavesWhatASaveOfTheWholeStoreLeaves)
{
    const std::string other = R"({"identifier":"O","localizedDescription":"o","enabled":false,)"
                              R"("protocol":{"class":"NEVPNProtocolIKEv2","serverAddress":"o.example.net"}})";
    const std::string provider =
        R"({"identifier":"T","protocol":{"class":"NETunnelProviderProtocol","providerBundleIdentifier":"com.other"}})";
    const std::string app =
        R"({"identifier":"A","localizedDescription":"app","enabled":true,"onDemandEnabled":true,)"
        R"("onDemandRules":[{"action":"connect","n":[1.5,-2]}],"protocol":{"class":"NETunnelProviderProtocol",)"
        R"("providerBundleIdentifier":"com.app","serverAddress":"s","providerConfiguration":{"configRevision":2},)"
        R"("username":"u"},"note":{"kept":[null,true]}})";
    // Valid but unlike the writer's form: spaces around everything, the identifier B written as an
    // escape, and members given twice whose first value is unfit and whose last is good. Saving
    // over it or beside it must follow the last values.
    const std::string odd = " { \"identifier\" : \"\\u0042\" , \"localizedDescription\":\"b\\n\\u00e9\\/\", "
                            "\"enabled\":\"x\",\"enabled\":true,"
                            "\"protocol\":{\"class\":1},\"protocol\":{\"class\":\"NETunnelProvider\\u0050rotocol\","
                            "\"providerBundleIdentifier\":\"com.app\"},"
                            "\"extra\":[ 1 , {} ] } ";
    auto store = [](const std::string& list, const std::string& rest) {
        return R"({"configurations":[)" + list + "]" + rest + "}";
    };
    sim::Preferences written = *sim::Preferences::read(store(other + "," + provider + "," + app, ""));
    written.replaceConfigurations(written.configurations);
    // The revisions vary as much as the entries: keys that are escaped, repeated or empty, values
    // at both ends of the 64-bit range and beyond it, a negative zero, and the member given twice,
    // of the wrong type, empty or absent.
    const std::string cases[] = {
        written.write(),
        store(other + "," + provider + "," + app, R"(,"revisions":{"A":3,"O":1,"T":2},"lastRevision":3)"),
        store("\n " + other + " ,\n" + odd + "\t,\t" + app + "\n",
              R"( , "revisions" : { "B" : 2 , "A" : 1 } ,"lastRevision":7)"),
        store(
            odd,
            R"(,"revisions":{"B":1,"B":"x","O":2.0,"T":[1],"\u0041":4,"A\/":5,"Z":9223372036854775807},"lastRevision":9)"),
        store(other + "," + other, R"(,"revisions":{"O":1},"lastRevision":1,"revisions":{"O":2})"),
        store(other, R"(,"revisions":{"O":-9223372036854775808,"P":18446744073709551615,"Q":-0,"R":10})"),
        store(other, R"(,"revisions":[1],"lastRevision":"x")"),
        store(other, R"(,"revisions":{"":1,"O":2,"\u00e9":3},"lastRevision":3)"),
        store(other, R"(,"configurations":[],"configurations":[)" + app + "," + provider + "]"),
        store("", ""),
        store("", R"(,"revisions":{},"lastRevision":0)"),
        R"({"configurations":[]})",
    };
    for (const auto& bytes : cases) {
        // The helper takes two refusals as agreement and returns early, so a case with a slip in
        // its text would test nothing without this.
        ASSERT_TRUE(sim::Preferences::read(bytes)) << bytes;
        expectSavedAsTheWholeStoreIs(bytes);
    }
}

// Each damaged form of a store in the writer's form, whose revisions a save changes in place.
TEST(SimModel, ASaveOfOneEntryOfEveryChangedStoreLeavesWhatASaveOfTheWholeStoreLeaves)
{
    // With lastRevision at 12 the next save takes 13. That fits where A's 10 and B's -2 stand, but
    // is one digit longer than C's 0, so both an equal and a growing replacement occur.
    const std::string store =
        R"({"configurations":[{"identifier":"A","protocol":{"class":"c"}},{"identifier":"C"}],"lastRevision":12,)"
        R"("revisions":{"A":10,"B":-2,"C":0}})"
        "\n";
    ASSERT_EQ(store, sim::Preferences::read(store)->write());
    forEveryChange(store, "\"09-[]{}:, \\/", expectSavedAsTheWholeStoreIs, true);
}

// The entries start with revisions 1 and 2. Putting A unchanged returns false and uses no number;
// the changed A takes 3 and stays in its place, and the new C takes 4 and goes to the end.
TEST(SimModel, PuttingAnEntryBumpsItsRevisionOnlyWhenItChanged)
{
    auto entry = [](const char* identifier, const char* description) {
        sim::SavedConfiguration configuration;
        configuration.identifier = identifier;
        configuration.localizedDescription = description;
        return configuration;
    };
    sim::Preferences preferences;
    ASSERT_TRUE(preferences.replaceConfigurations({entry("A", "a"), entry("B", "b")}));
    EXPECT_FALSE(preferences.putConfiguration(entry("A", "a")));
    EXPECT_TRUE(preferences.putConfiguration(entry("A", "changed")));
    EXPECT_TRUE(preferences.putConfiguration(entry("C", "c")));
    EXPECT_EQ(preferences.configurations,
              (std::vector<sim::SavedConfiguration>{entry("A", "changed"), entry("B", "b"), entry("C", "c")}));
    EXPECT_EQ(preferences.revisions, (sim::Revisions{{"A", 3}, {"B", 2}, {"C", 4}}));
    EXPECT_EQ(preferences.lastRevision, 4);
}

namespace {

// Meant for tests on the SimStore fixture, which sets the variable; without it getenv() returns
// null, from which no string can be built.
std::string storeFile() { return std::string(::getenv("NETEXT_SIM_ROOT")) + "/preferences.json"; }

// Reads in binary so that the bytes are those of the file. A missing file gives an empty string,
// not an error.
std::string storeBytes()
{
    std::ifstream file(storeFile(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// As another process writes the store: a new file renamed over it.
void replaceStore(const std::string& bytes)
{
    // In the store's own directory, so the rename stays within one file system and replaces the
    // store in one step. The stream is a temporary that closes at the end of its statement, so the
    // bytes are written before the rename.
    std::string temporary = storeFile() + ".other";
    std::ofstream(temporary, std::ios::binary | std::ios::trunc) << bytes;
    fs::rename(temporary, storeFile());
}

// Replaces the first occurrence only. A text that is not found fails the test, because the
// unchanged store would make the steps after it meaningless.
std::string replaced(std::string bytes, const std::string& from, const std::string& to)
{
    auto at = bytes.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) bytes.replace(at, from.size(), to);
    return bytes;
}

}  // namespace

// What this process read or wrote is reused only while the path names that very file: a store
// replaced by another writer, even with one of the same size, is read again.
TEST_F(SimStore, LoadedManagersMakeTheirPropertiesFromTheStoreAndASaveKeepsEveryEntry)
{
    const std::string fixture =
        R"({"configurations":[{"identifier":"O","localizedDescription":"other \"one\"","enabled":false,)"
        R"("protocol":{"class":"NEVPNProtocolIKEv2","serverAddress":"o.example.net","remoteIdentifier":"x"},)"
        R"("kept":[1,{"a":null}]},{"identifier":"T","protocol":{"class":"NETunnelProviderProtocol",)"
        R"("providerBundleIdentifier":"com.other.tunnel"}},{"identifier":"A","localizedDescription":"app\u00e9",)"
        R"("enabled":true,"onDemandEnabled":true,"onDemandRules":[{"action":"connect"}],)"
        R"("protocol":{"class":"NETunnelProviderProtocol","providerBundleIdentifier":"com.app.tunnel",)"
        R"("serverAddress":"s","providerConfiguration":{"configRevision":2},"username":"u"},"note":"kept"}]})";
    auto stored = sim::Preferences::read(fixture);
    ASSERT_TRUE(stored);
    // This save makes the root and the store; the transaction then puts the three entries of the
    // fixture in place of its one.
    ASSERT_FALSE(save(*newManager("first")));
    ASSERT_TRUE(sim::transact(sim::Wait::bounded, [&](sim::State& state) {
                    state.storeConfigurations(stored->configurations);
                }).ok());
    auto all = loadAll();
    ASSERT_EQ(all.size(), 3u);
    // The first entry is of another protocol class and the second is a tunnel provider of another
    // app, so class and provider identifier must both match. These questions come before
    // properties() is used, when a loaded manager may not have been built yet.
    EXPECT_FALSE(all[0]->isTunnelProviderFor("com.app.tunnel"));
    EXPECT_FALSE(all[1]->isTunnelProviderFor("com.app.tunnel"));
    EXPECT_TRUE(all[1]->isTunnelProviderFor("com.other.tunnel"));
    EXPECT_TRUE(all[2]->isTunnelProviderFor("com.app.tunnel"));
    ne::ManagerProperties& app = all[2]->properties();
    EXPECT_EQ(app.localizedDescription, "app\xC3\xA9");
    EXPECT_TRUE(app.enabled);
    EXPECT_TRUE(app.onDemandEnabled);
    EXPECT_EQ(app.onDemandRules, json::Value::parse(R"([{"action":"connect"}])"));
    ASSERT_TRUE(app.protocolConfiguration);
    EXPECT_EQ(app.protocolConfiguration->providerBundleIdentifier, "com.app.tunnel");
    EXPECT_EQ(app.protocolConfiguration->serverAddress, "s");
    EXPECT_EQ(app.protocolConfiguration->providerConfiguration, (json::Object{{"configRevision", 2}}));
    EXPECT_EQ(all[0]->properties().localizedDescription, "other \"one\"");
    EXPECT_EQ(all[0]->properties().protocolConfiguration->className, "NEVPNProtocolIKEv2");

    app.localizedDescription = "renamed";
    ASSERT_FALSE(save(*all[2]));
    // Only the description of the third entry may differ. Its "username" and "note", which the
    // manager's properties do not show, must survive the save, and so must both other entries.
    auto expected = stored->configurations;
    expected[2].localizedDescription = "renamed";
    auto after =
        sim::transact(sim::Wait::bounded, [](sim::State& state) { return state.preferences()->configurations; });
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after.value(), expected);
}

TEST_F(SimStore, AStoreChangedByAnotherWriterIsReadAgain)
{
    auto manager = newManager("first");
    ASSERT_FALSE(save(*manager));
    ASSERT_EQ(loadAll().at(0)->properties().localizedDescription, "first");

    // The new text has the same length, so the size of the file does not give the change away.
    replaceStore(replaced(storeBytes(), "\"first\"", "\"fir5t\""));
    EXPECT_EQ(loadAll().at(0)->properties().localizedDescription, "fir5t");
    // Asks through a transaction as well, since loading managers and reading the state inside one
    // must both notice the new file.
    auto read = sim::transact(sim::Wait::bounded, [](sim::State& state) {
        return state.preferences()->configurations.at(0).localizedDescription;
    });
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value(), "fir5t");

    // Written in place, longer.
    std::string longer = replaced(storeBytes(), "\"fir5t\"", "\"in place\"");
    // Here the file stays the same one and its content changes, so the longer text is what makes
    // the difference visible.
    std::ofstream(storeFile(), std::ios::binary | std::ios::trunc) << longer;
    EXPECT_EQ(loadAll().at(0)->properties().localizedDescription, "in place");

    // Not a complete document. What was read before must not be served in its place: the load
    // fails with code 5.
    std::ofstream(storeFile(), std::ios::binary | std::ios::trunc) << "{";
    auto error = loadedAll().second;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 5);
}

// Another writer's save after this process's own write still makes this copy stale.
TEST_F(SimStore, AnotherWritersSaveAfterOursMakesOurCopyStale)
{
    auto manager = newManager("first");
    ASSERT_FALSE(save(*manager));
    manager->properties().localizedDescription = "second";
    ASSERT_FALSE(save(*manager));
    std::string bytes = storeBytes();
    // Makes sure the saves numbered the store as the replacements below assume, with 2 as the last
    // revision.
    ASSERT_NE(bytes.find("\"lastRevision\":2"), std::string::npos);
    // Imitates a full save by another process: a new text, the entry's revision and the store's
    // last revision. The pattern ":2}" matches the entry's revision at the end of its object, not
    // lastRevision, which is followed by a comma.
    replaceStore(replaced(replaced(replaced(bytes, "\"second\"", "\"theirs\""), ":2}", ":3}"), "\"lastRevision\":2",
                          "\"lastRevision\":3"));
    // This copy still holds revision 2 from its own save while the store now says 3, so the save
    // must fail even though this process wrote the store itself a moment ago.
    manager->properties().localizedDescription = "mine";
    auto error = save(*manager);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 4);
    EXPECT_EQ(loadAll().at(0)->properties().localizedDescription, "theirs");
}

// A save builds only its own entry and copies the others' bytes from the file as this process
// last read it: what it copies must be the file as it is under the lock, not as it was.
TEST_F(SimStore, ASaveOverAStoreThatAnotherWriterReplacedKeepsTheirChange)
{
    ASSERT_FALSE(save(*newManager("first")));
    ASSERT_FALSE(save(*newManager("second")));
    auto all = loadAll();
    ASSERT_EQ(all.size(), 2u);
    // Of the same size, so that only the file's identity tells it from the one loaded.
    replaceStore(replaced(storeBytes(), "\"second\"", "\"theirs\""));
    // The first entry and its revision were not touched by the other writer, so this save is not
    // stale and has to succeed. Copying the second entry from the bytes loaded earlier would bring
    // "second" back.
    all[0]->properties().localizedDescription = "mine";
    ASSERT_FALSE(save(*all[0]));
    auto after = sim::transact(sim::Wait::bounded, [](sim::State& state) {
        std::vector<std::string> descriptions;
        for (const auto& configuration : state.preferences()->configurations)
            descriptions.push_back(configuration.localizedDescription.value_or(""));
        return descriptions;
    });
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(after.value(), (std::vector<std::string>{"mine", "theirs"}));
}

// The managers' save and reload over a store that another writer wrote in a form of its own.
TEST_F(SimStore, ASaveOverAStoreInAnotherFormKeepsEveryOtherEntryAsItWas)
{
    ASSERT_FALSE(save(*newManager("first")));
    // The spaces at both ends lie outside the entry and the ones within belong to it, as do the
    // escapes; a save of another entry has to keep the latter exactly.
    const std::string other = R"( {"identifier" : "O", "localizedDescription":"\u006fther \/ \"one\"",)"
                              R"("protocol":{"class":"NEVPNProtocolIKEv2","remoteIdentifier":"x"},"kept":[1, {}]} )";
    const std::string provider = R"({"protocol":{"class":"NETunnelProviderProtocol","providerBundleIdentifier":)"
                                 R"("com.other.tunnel"},"identifier":"T","enabled":"no","enabled":false})";
    // A is listed twice among the revisions, so its last value, 5, counts. O's 1.0 is not an
    // integer and counts as no revision.
    const std::string fixture =
        "{ \"lastRevision\" : 5, \"configurations\" : [" + other + ",\n" + provider +
        R"(, {"identifier":"A","localizedDescription":"app","onDemandEnabled":true,"onDemandRules":[{"a":1}],)"
        R"("protocol":{"class":"NETunnelProviderProtocol","providerBundleIdentifier":"com.app.tunnel",)"
        R"("username":"u"},"note":"kept"}],)"
        "\n \"revisions\" : {\"T\":2, \"A\" : 4, \"O\":1.0, \"A\":5}}\n";
    replaceStore(fixture);

    auto all = loadAll();
    ASSERT_EQ(all.size(), 3u);
    // Loaded before the save, so it holds A at revision 5 and is out of date as soon as the save
    // below takes 6.
    auto stale = loadAll().at(2);
    ne::TunnelProviderManager& app = *all[2];
    ASSERT_TRUE(app.isTunnelProviderFor("com.app.tunnel"));
    app.properties().localizedDescription = "renamed";
    app.properties().onDemandEnabled = false;
    ASSERT_FALSE(save(app));

    const auto before = sim::Preferences::read(fixture);
    ASSERT_TRUE(before);
    const std::string bytes = storeBytes();
    auto written = sim::Preferences::read(bytes);
    ASSERT_TRUE(written);
    ASSERT_EQ(written->configurations.size(), 3u);
    EXPECT_EQ(written->configurations[0], before->configurations[0]);
    EXPECT_EQ(written->configurations[1], before->configurations[1]);
    sim::SavedConfiguration expected = before->configurations[2];
    expected.localizedDescription = "renamed";
    // The stored entry had no "enabled" member. The manager's property is false, and its save
    // writes that out.
    expected.enabled = false;
    expected.onDemandEnabled = false;
    EXPECT_EQ(written->configurations[2], expected);
    // The save takes lastRevision + 1, which is 6, for A. T keeps 2, and O has none because its
    // 1.0 never counted.
    EXPECT_EQ(written->revisions, (sim::Revisions{{"A", 6}, {"T", 2}}));
    EXPECT_EQ(written->lastRevision, 6);
    // Without the space at either end, which is not part of the entry. The escapes and inner
    // spacing must be found unchanged, which shows that the entry was copied and not written anew.
    EXPECT_NE(bytes.find(other.substr(1, other.size() - 2)), std::string::npos);
    EXPECT_NE(bytes.find(provider), std::string::npos);

    std::promise<std::optional<platform::SystemError>> reloaded;
    // Waits on a future just as save() does, so the same condition holds: the handler must not
    // depend on this thread serving the main loop.
    app.loadFromPreferences([&](auto error) { reloaded.set_value(error); });
    ASSERT_FALSE(reloaded.get_future().get());
    EXPECT_EQ(app.properties().localizedDescription, "renamed");
    EXPECT_EQ(app.properties().onDemandRules, json::Value::parse(R"([{"a":1}])"));

    // The save's own revision goes on with the manager, and a copy loaded before it is stale.
    app.properties().localizedDescription = "again";
    ASSERT_FALSE(save(app));
    stale->properties().localizedDescription = "stale";
    auto error = save(*stale);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 4);
    EXPECT_EQ(loadAll().at(2)->properties().localizedDescription, "again");
}

// A store edited by hand can hold the largest revision there is. Every way of saving into it then
// fails and leaves the store as it was; one below the largest still takes a save.
TEST(SimModel, AStoreWithNoRevisionLeftRefusesEverySave)
{
    const std::string entry = R"({"identifier":"A","localizedDescription":"a"})";
    auto store = [&](const std::string& last) {
        return R"({"configurations":[)" + entry + R"(],"lastRevision":)" + last + R"(,"revisions":{"A":1}})";
    };
    // One save changes an entry and the other adds one. Both need a new revision, so both must
    // meet the limit.
    sim::SavedConfiguration changed = sim::Preferences::read(store("1"))->configurations.front();
    changed.localizedDescription = "changed";
    sim::SavedConfiguration added;
    added.identifier = "B";

    struct Case {
        const char* last;
        bool saves;
    };
    // The first number is the largest signed 64-bit value, which leaves nothing to count up to.
    // The second is one less, so exactly one more revision can be given out.
    for (const Case& given : {Case{"9223372036854775807", false}, Case{"9223372036854775806", true}}) {
        SCOPED_TRACE(given.last);
        const std::string bytes = store(given.last);
        const sim::Preferences read = *sim::Preferences::read(bytes);

        for (const auto& save : {changed, added}) {
            sim::Preferences put = read;
            sim::Preferences replaced = read;
            // For the changed entry the list holds A twice, as stored and as changed; for the new
            // one it holds A and B. Either way a single new revision is needed.
            std::vector<sim::SavedConfiguration> list = read.configurations;
            list.push_back(save);
            auto stored = sim::StoredPreferences::read(std::make_shared<const sim::FileBytes>(bytes));
            ASSERT_TRUE(stored);
            if (given.saves) {
                EXPECT_TRUE(put.putConfiguration(save));
                EXPECT_EQ(put.lastRevision, std::numeric_limits<std::int64_t>::max());
                EXPECT_TRUE(replaced.replaceConfigurations(list));
                EXPECT_EQ(replaced.lastRevision, std::numeric_limits<std::int64_t>::max());
                auto next = stored->put(save);
                ASSERT_TRUE(next);
                EXPECT_EQ(next->revisionOf(save.identifier), std::numeric_limits<std::int64_t>::max());
            } else {
                // The exception has to come before anything is altered. Comparing the written
                // forms shows that neither the entry nor the counter was left half changed.
                EXPECT_THROW(put.putConfiguration(save), std::overflow_error);
                EXPECT_EQ(put.write(), read.write());
                EXPECT_THROW(replaced.replaceConfigurations(list), std::overflow_error);
                EXPECT_EQ(replaced.write(), read.write());
                EXPECT_THROW(stored->put(save), std::overflow_error);
            }
        }
    }
}
