// The simulated store's own guarantees, through the platform calls the bridge makes.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <future>

#include "platform/network_extension.h"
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

}  // namespace
