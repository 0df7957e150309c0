#include "platform/sim/extension_copy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/sim/host/directory_tree.h"
#include "scratch_directory.h"

namespace {

namespace fs = std::filesystem;

const std::string activated = "system-extensions/X.systemextension";

class ExtensionCopy : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(root + "/system-extensions");
        opened = sim::openRoot(root, false);
        ASSERT_TRUE(opened);
    }

    std::string stagedCopyPath(const std::string& token) const { return root + "/" + sim::stagedCopyName(token); }

    // An extension bundle holding one file with this mark.
    void makeBundle(const std::string& path, const std::string& mark)
    {
        fs::create_directories(path + "/Contents");
        std::ofstream(path + "/Contents/mark") << mark;
    }
    std::string markAt(const std::string& path) const
    {
        return platform::files::readWholeFile(path + "/Contents/mark").value_or("(none)");
    }
    std::set<std::string> entries() const
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(root + "/system-extensions"))
            names.insert(entry.path().filename().string());
        return names;
    }

    ScratchDirectory scratchDirectory{"extension-copy"};
    const std::string root = scratchDirectory.path();
    std::optional<sim::Root> opened;
};

TEST_F(ExtensionCopy, SwapsTheStagedCopyInAndPassesItsPath)
{
    makeBundle(root + "/" + activated, "old");
    std::string staged = stagedCopyPath("ab");
    makeBundle(staged, "new");
    std::string recorded;
    sim::swapIn(*opened, sim::stagedCopyName("ab"), "X", [&](const std::string& path) {
        recorded = path;
        EXPECT_EQ(markAt(root + "/" + activated), "new");
    });
    EXPECT_EQ(recorded, activated);
    EXPECT_EQ(markAt(root + "/" + activated), "new");
    EXPECT_EQ(entries(), std::set<std::string>{"X.systemextension"});
}

// A record that fails (the state could not be written) puts everything back: the old copy in
// place, or no copy when there was none, and the staged copy where it was, for another try.
TEST_F(ExtensionCopy, AFailedRecordPutsEverythingBack)
{
    for (bool hadOld : {true, false}) {
        SCOPED_TRACE(hadOld ? "replacing" : "first copy");
        fs::remove_all(root + "/" + activated);
        if (hadOld) makeBundle(root + "/" + activated, "old");
        std::string staged = stagedCopyPath("cd");
        makeBundle(staged, "new");
        EXPECT_THROW(sim::swapIn(*opened, sim::stagedCopyName("cd"), "X",
                                 [](const std::string&) { throw std::runtime_error("disk full"); }),
                     std::runtime_error);
        EXPECT_EQ(markAt(root + "/" + activated), hadOld ? "old" : "(none)");
        EXPECT_EQ(markAt(staged), "new");
        std::set<std::string> expected = {".staged-cd"};
        if (hadOld) expected.insert("X.systemextension");
        EXPECT_EQ(entries(), expected);
        fs::remove_all(staged);
    }
}

TEST_F(ExtensionCopy, AFailedStagingLeavesNothing)
{
    std::string source = root + "/source";
    makeBundle(source, "new");
    ASSERT_EQ(::mkfifo((source + "/Contents/pipe").c_str(), 0600), 0);
    std::string staged = stagedCopyPath("ef");
    sim::Descriptor from(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(from);
    EXPECT_THROW(sim::stageCopy(*opened, from.get(), source, sim::stagedCopyName("ef")), std::system_error);
    EXPECT_FALSE(fs::exists(staged));
    // A refusal of the check, part way through, leaves nothing either, and goes on as itself.
    fs::remove(source + "/Contents/pipe");
    fs::create_directories(source + "/Contents/Deeper");
    std::ofstream(source + "/Contents/Deeper/refused") << "x";
    struct Refused {};
    auto check = [&](const struct stat&, const std::string& path) {
        if (path == source + "/Contents/Deeper/refused") throw Refused{};
    };
    EXPECT_THROW(sim::stageCopy(*opened, from.get(), source, sim::stagedCopyName("ef"), check), Refused);
    EXPECT_FALSE(fs::exists(staged));
}

// What killed processes leave: a swap stopped after the old copy went aside comes back, and
// staged copies of requests that no longer wait are removed.
TEST_F(ExtensionCopy, TheSweepFinishesInterruptedSwaps)
{
    makeBundle(root + "/system-extensions/X.systemextension.old", "old");
    makeBundle(root + "/system-extensions/Y.systemextension", "new");
    makeBundle(root + "/system-extensions/Y.systemextension.old", "old");
    makeBundle(stagedCopyPath("aa"), "waiting");
    makeBundle(stagedCopyPath("bb"), "abandoned");
    // Only what the system names so: a folder of someone else's stays.
    makeBundle(root + "/system-extensions/.staged-notes", "kept");
    sim::sweepExtensionCopies(*opened, "aa");
    EXPECT_EQ(entries(),
              (std::set<std::string>{"X.systemextension", "Y.systemextension", ".staged-aa", ".staged-notes"}));
    EXPECT_EQ(markAt(root + "/system-extensions/X.systemextension"), "old");
    EXPECT_EQ(markAt(root + "/system-extensions/Y.systemextension"), "new");
    sim::sweepExtensionCopies(*opened, "");
    EXPECT_EQ(entries(), (std::set<std::string>{"X.systemextension", "Y.systemextension", ".staged-notes"}));
}

}  // namespace
