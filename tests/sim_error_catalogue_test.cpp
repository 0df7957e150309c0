// The simulated system's own errors, as it words them, against docs/answers.json: the three
// meanings of NEVPNErrorDomain 5 each find an entry of their own.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "answers/answer_catalogue.h"
#include "platform/sim/state/atomic_file.h"
#include "platform/sim/state/sim_root.h"
#include "platform/sim/state/state_errors.h"
#include "platform/sim/state/state_unavailable.h"
#include "platform/sim/state/transaction.h"
#include "scratch_directory.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Passes the error's text along with its domain and code, because the code alone cannot choose
// between entries that share it: the store errors tested below are told apart by their wording.
answers::Classified classified(const platform::SystemError& error)
{
    return answers::AnswerCatalogue::shared().classify(error.description, error.domain, error.code);
}

class SimErrorCatalogue : public testing::Test {
protected:
    ScratchDirectory scratchDirectory{"sim-error-catalogue"};
    // Declared after the scratch directory because members are initialised in declaration order
    // and this one copies its path.
    const std::string directory = scratchDirectory.path();
};

// Feeds each code from 1 to 6 through the simulated system's own wording, so a text that drifts
// from what the catalogue expects fails here with the code that caused it.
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
    std::string root = directory + "/root";
    fs::create_directory(root);
    // The lock files and the last write below are named relative to this descriptor, so it stays
    // open until the end of the test.
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A lock another holder keeps past the bound: retry.
    for (const std::string name : {"lock", "install.lock"}) {
        auto holder = sim::LockFile::acquire(fd, name, 0ms, root + "/" + name);
        ASSERT_TRUE(holder);
        // The holder is still in scope and keeps its lock, so this attempt runs out its 20 ms and
        // comes back empty.
        auto waiter = sim::LockFile::acquire(fd, name, 20ms, root + "/" + name);
        EXPECT_FALSE(waiter) << "the lock was had twice";
        // Built with the same 20 ms as the failed wait, which is what the captured "bound" group
        // must then show.
        answers::Classified found = classified(sim::stateFailure(sim::LockFile::busyText(root + "/" + name, 20ms)));
        EXPECT_EQ(found.id, "store-locked");
        EXPECT_EQ(found.answerClass, "retry");
        EXPECT_EQ(found.groups["lockName"], name);
        EXPECT_EQ(found.groups["bound"], "20 ms");
    }
    // A root that others could have changed: fix the setup.
    ::chmod(root.c_str(), 0777);
    try {
        // With false the call examines an existing root and makes nothing, so the mode set above
        // is what it judges.
        sim::openRoot(root, false);
        ADD_FAILURE() << "a root writable by others was trusted";
    } catch (const sim::StateUnavailable&) {
        // Takes no argument and works from the exception being handled, so it has to be called
        // inside the catch block.
        answers::Classified found = classified(sim::currentFailure());
        EXPECT_EQ(found.id, "root-refused");
        EXPECT_EQ(found.answerClass, "fix-setup");
        EXPECT_EQ(found.groups["root"], root);
        EXPECT_EQ(found.groups["problem"], "is writable by group or others");
    }
    ::chmod(root.c_str(), 0700);
    // A root among somebody's files, and one below a directory anybody can change.
    std::ofstream(root + "/thesis.odt") << "draft";
    const std::string shared = directory + "/shared";
    fs::create_directories(shared + "/root");
    ::chmod(shared.c_str(), 0777);
    // The first root has its private mode back, so the stray document is what refuses it. The
    // second is refused for its parent, and the problem text must name that parent rather than the
    // root.
    const std::pair<std::string, std::string> refusals[] = {
        {root, "holds files that are not the simulated system's"},
        {shared + "/root", "is inside " + shared + ", which is writable by group or others"},
    };
    for (const auto& [path, problem] : refusals) {
        try {
            sim::openRoot(path, false);
            ADD_FAILURE() << path << " was trusted";
        } catch (const sim::StateUnavailable&) {
            answers::Classified found = classified(sim::currentFailure());
            EXPECT_EQ(found.id, "root-refused") << path;
            EXPECT_EQ(found.groups["root"], path);
            EXPECT_EQ(found.groups["problem"], problem);
        }
    }
    fs::remove(root + "/thesis.odt");
    // A file that cannot be written: the store's other failures.
    try {
        // The directory does not exist below the descriptor, so this fails for a privileged user
        // too, which taking away permissions would not ensure.
        sim::writeFileAtomically(fd, "missing/preferences.json", "[]", root + "/missing/preferences.json");
        ADD_FAILURE() << "written into a missing directory";
    } catch (...) {
        EXPECT_EQ(classified(sim::currentFailure()).id, "store-io-failed");
    }
    ::close(fd);
}

}  // namespace
