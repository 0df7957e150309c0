// The simulated system's own errors, as it words them, against docs/answers.json: the three
// meanings of NEVPNErrorDomain 5 each find an entry of their own.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "answers/answer_catalogue.h"
#include "platform/sim/manager_backing.h"
#include "platform/sim/state/atomic_file.h"
#include "platform/sim/state/sim_root.h"
#include "platform/sim/state/state_errors.h"
#include "platform/sim/state/state_unavailable.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

answers::Classified classified(const platform::SystemError& error)
{
    return answers::AnswerCatalogue::shared().classify(error.description, error.domain, error.code);
}

class SimErrorCatalogue : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "sim-error-catalogue-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        directory = pattern;
    }
    void TearDown() override { fs::remove_all(directory); }
    std::string directory;
};

TEST_F(SimErrorCatalogue, EveryCodeOfTheVpnDomainHasItsEntry)
{
    const std::pair<int, const char*> cases[] = {
        {1, "configuration-invalid"}, {2, "configuration-disabled"}, {3, "session-not-running"},
        {4, "configuration-stale"},   {5, "store-unreadable"},       {6, "configuration-unknown"},
    };
    for (const auto& [code, id] : cases) {
        platform::SystemError error = sim::vpnError(code);
        answers::Classified found = classified(error);
        EXPECT_EQ(found.id, id) << code;
        // An entry that takes any text shows the simulated system's as its example.
        const auto* entry = answers::AnswerCatalogue::shared().entry(id);
        ASSERT_NE(entry, nullptr);
        if (entry->contains("example")) {
            EXPECT_EQ(entry->at("example"), error.description) << code;
        }
    }
}

TEST_F(SimErrorCatalogue, StoreErrorsToldApartByTheirTexts)
{
    // A lock another holder keeps past the bound: retry.
    const std::pair<std::string, std::string> locks[] = {{"lock", "lock"}, {"install.lock", "install.lock"}};
    for (const auto& [file, name] : locks) {
        sim::LockFile holder(directory + "/" + file);
        try {
            sim::LockFile waiter(directory + "/" + file, 20ms);
            ADD_FAILURE() << "the lock was had twice";
        } catch (const sim::StoreLocked& locked) {
            answers::Classified found = classified(locked.systemError());
            EXPECT_EQ(found.id, "store-locked");
            EXPECT_EQ(found.answerClass, "retry");
            EXPECT_EQ(found.groups["lockName"], name);
            EXPECT_EQ(found.groups["bound"], "20 ms");
        }
    }
    // A root that others could have changed: fix the setup.
    std::string root = directory + "/root";
    fs::create_directory(root);
    ::chmod(root.c_str(), 0777);
    try {
        sim::trustedRootExists(root);
        ADD_FAILURE() << "a root writable by others was trusted";
    } catch (const sim::StateUnavailable& refused) {
        answers::Classified found = classified(refused.systemError());
        EXPECT_EQ(found.id, "root-refused");
        EXPECT_EQ(found.answerClass, "fix-setup");
        EXPECT_EQ(found.groups["root"], root);
        EXPECT_EQ(found.groups["problem"], "is writable by group or others");
    }
    // A file that cannot be written: the store's other failures.
    try {
        sim::writeFileAtomically(directory + "/missing/preferences.json", "[]");
        ADD_FAILURE() << "written into a missing directory";
    } catch (const std::exception& problem) {
        EXPECT_EQ(classified(sim::storeError(problem)).id, "store-io-failed");
    }
}

}  // namespace
