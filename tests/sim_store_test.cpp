// The simulated store's own guarantees, through the platform calls the bridge makes.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <future>

#include "platform/network_extension.h"
#include "platform/sim/launch_document.h"
#include "platform/sim/sim_state.h"

namespace {

namespace fs = std::filesystem;
namespace ne = platform::ne;
namespace json = platform::json;

class SimStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "velmoray-store-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory = pattern;
        ::setenv("NETEXT_SIM_ROOT", (directory + "/root").c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("NETEXT_SIM_ROOT");
        fs::remove_all(directory);
    }

    static std::vector<ne::TunnelProviderManager::Pointer> loadAll()
    {
        std::promise<std::vector<ne::TunnelProviderManager::Pointer>> loaded;
        ne::TunnelProviderManager::loadAllFromPreferences([&](auto managers, auto error) {
            EXPECT_FALSE(error);
            loaded.set_value(managers.value_or(std::vector<ne::TunnelProviderManager::Pointer>{}));
        });
        return loaded.get_future().get();
    }

    static std::optional<platform::SystemError> save(ne::TunnelProviderManager& manager)
    {
        std::promise<std::optional<platform::SystemError>> saved;
        manager.saveToPreferences([&](auto error) { saved.set_value(error); });
        return saved.get_future().get();
    }

    static ne::TunnelProviderManager::Pointer newManager(const std::string& description)
    {
        auto manager = ne::TunnelProviderManager::create();
        manager->protocolConfiguration = ne::VpnProtocol{};
        manager->localizedDescription = description;
        return manager;
    }

    std::string directory;
};

TEST_F(SimStore, SaveFromAStaleCopyIsRefused)
{
    ASSERT_FALSE(save(*newManager("first")));
    auto mine = loadAll().at(0);
    auto theirs = loadAll().at(0);
    theirs->localizedDescription = "changed by someone else";
    ASSERT_FALSE(save(*theirs));
    mine->localizedDescription = "would overwrite it";
    auto error = save(*mine);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "NEVPNErrorDomain");
    EXPECT_EQ(error->code, 4);
    EXPECT_EQ(loadAll().at(0)->localizedDescription, "changed by someone else");
}

TEST_F(SimStore, AnEntryRemovedAndSetAgainIsStillNewToAnOldCopy)
{
    ASSERT_FALSE(save(*newManager("first")));
    auto stale = loadAll().at(0);
    {
        sim::LockedRoot root;
        sim::SavedConfiguration entry = root.preferences()->configurations.at(0);
        root.storeConfigurations({});
        entry.localizedDescription = "set again";
        root.storeConfigurations({entry});
    }
    stale->localizedDescription = "stale";
    auto error = save(*stale);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 4);
}

TEST_F(SimStore, SavesOfTheSameCopyFollowEachOther)
{
    auto manager = newManager("first");
    ASSERT_FALSE(save(*manager));
    manager->localizedDescription = "second";
    ASSERT_FALSE(save(*manager));
    auto all = loadAll();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]->localizedDescription, "second");
}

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
    sim::ConnectionRecord& record = tunnel.connection("A");
    record.status = sim::RawStatus::disconnecting;
    record.recordStart({{"runtimeConfig", std::string("\xff\0x", 3)}});
    record.script = {-1, 3};
    record.disconnectError = platform::SystemError{"D", -7, "T"};
    tunnel.connection("B");
    tunnel.provider.launched(42, 99, "A");
    tunnel.provider.stopping = true;
    EXPECT_EQ(sim::TunnelState::read(json::read(json::write(tunnel.write()))), tunnel);
    EXPECT_EQ(record.lastStartOptions->at("runtimeConfig").length, 3u);

    sim::ExtensionService service;
    service.activate("X", "system-extensions/X.systemextension");
    service.policy = {sim::PolicyKind::fail, {"E", 4, "no"}};
    service.beginRequest("X");
    service.recordReplacementAnswer(1);
    EXPECT_EQ(sim::ExtensionService::read(json::read(json::write(service.write()))), service);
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

TEST(SimModel, AFaultCountsDownThenStaysArmed)
{
    sim::Faults faults;
    faults.armed[sim::FaultOperation::savePreferences] = {{"D", 3, "T"}, 2, std::nullopt};
    std::vector<bool> fired;
    for (int call = 0; call < 4; ++call) fired.push_back(faults.take(sim::FaultOperation::savePreferences).has_value());
    EXPECT_EQ(fired, std::vector<bool>({false, false, true, true}));
    EXPECT_FALSE(faults.take(sim::FaultOperation::startTunnel));
}

TEST(SimModel, AFaultOfSomeTimesFiresThoseTimesThenIsGone)
{
    sim::Faults faults;
    faults.armed[sim::FaultOperation::startTunnel] = {{"D", 3, "T"}, 1, 2};
    EXPECT_EQ(sim::Faults::read(json::read(json::write(faults.write()))), faults);
    std::vector<bool> fired;
    for (int call = 0; call < 5; ++call) fired.push_back(faults.take(sim::FaultOperation::startTunnel).has_value());
    EXPECT_EQ(fired, std::vector<bool>({false, true, true, false, false}));
    EXPECT_FALSE(faults.contains(sim::FaultOperation::startTunnel));

    sim::Controls controls{sim::ProviderReply::silent, std::nullopt};
    EXPECT_EQ(json::write(controls.write()), R"({"providerReply":"silent"})");
    EXPECT_EQ(sim::Controls::read(controls.write()), controls);
}

TEST(SimModel, ReplacementAnswersKeepTheLastHundred)
{
    sim::ExtensionService service;
    for (int answer = 0; answer < 250; ++answer) service.recordReplacementAnswer(answer);
    ASSERT_EQ(service.replacementAnswers.size(), 100u);
    EXPECT_EQ(service.replacementAnswers.front(), 150);
    EXPECT_EQ(service.replacementAnswers.back(), 249);
}

TEST(SimModel, ASaveKeepsWhatItDoesNotModel)
{
    auto stored = sim::SavedConfiguration::read(json::read(
        R"({"identifier":"A","enabled":true,"extra":[1],"protocol":{"class":"NETunnelProviderProtocol","username":"u","serverAddress":"old"}})"));
    sim::SavedConfiguration modelled;
    modelled.identifier = "A";
    modelled.enabled = false;
    modelled.protocol = sim::SavedProtocol{"NETunnelProviderProtocol", "P", std::nullopt, std::nullopt, {}};
    EXPECT_EQ(stored.savedOver(modelled).write(),
              json::read(R"({"identifier":"A","enabled":false,"extra":[1],"protocol":{"class":"NETunnelProviderProtocol","username":"u","providerBundleIdentifier":"P"}})"));
}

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
    EXPECT_EQ(preferences.revisions, (std::map<std::string, std::int64_t>{{"A", 3}, {"B", 2}, {"C", 4}}));
    EXPECT_EQ(preferences.lastRevision, 4);
    auto read = sim::Preferences::read(preferences.write());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->configurations, preferences.configurations);
    EXPECT_EQ(read->revisions, preferences.revisions);
}

TEST(SimModel, TheLaunchDocumentCarriesBytes)
{
    sim::LaunchDocument document{7, "A", {{"runtimeConfig", std::string("\xc3(\0", 3)}},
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
    EXPECT_EQ(service.beginRequest("Y"), std::nullopt);
    EXPECT_EQ(service.outcomeOf("02"), std::nullopt);
    EXPECT_EQ(service.wait("Y", "03"), "02");
    EXPECT_EQ(service.outcomeOf("02"), sim::RequestOutcome::superseded);
    service.finish(sim::RequestOutcome::approved);
    EXPECT_EQ(service.outcomeOf("03"), sim::RequestOutcome::approved);
    service.wait("X", "04");
    service.finish(sim::RequestOutcome::denied);
    EXPECT_EQ(service.outcomeOf("04"), sim::RequestOutcome::denied);
    // Gone with the state, as after a reset.
    EXPECT_EQ(sim::ExtensionService{}.outcomeOf("04"), sim::RequestOutcome::cancelled);
    EXPECT_EQ(service.requests, 3);
    EXPECT_EQ(sim::ExtensionService::read(json::read(json::write(service.write()))), service);
}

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
    EXPECT_EQ(read.pending, std::nullopt);
    EXPECT_TRUE(read.finished.empty());
}

}  // namespace
