// The one way the simulated state changes: a transaction that commits only what its work
// finished, and answers every failure, a busy lock included, as a value.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <new>
#include <system_error>

#include "platform/files.h"
#include "platform/sim/state/transaction.h"
#include "scratch_directory.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs sim::transact against a root opened in a scratch directory and judges the outcome by the
// returned result and, where a commit is at stake, by the tunnel.json left on disk. gtest builds
// the fixture anew for each test, so a root object never passes from one to the next. The tests
// cover a commit, work that throws, a lock held through another descriptor and a root with the
// wrong permissions. The last of these calls the overload without a root, which learns the path
// from NETEXT_SIM_ROOT.
class Transaction : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = sim::openRoot(scratch + "/root", true);
        // A fatal failure in SetUp keeps gtest from running the test body, so the tests may
        // dereference root unchecked.
        ASSERT_TRUE(root);
    }

    std::string tunnelFile() const
    {
        return platform::files::readWholeFile(scratch + "/root/tunnel.json").value_or("(none)");
    }

    // Members initialise in this order: scratch takes its path from scratchDirectory, and root,
    // declared last, is destroyed before the directory object.
    ScratchDirectory scratchDirectory{"velmoray-transaction"};
    const std::string scratch = scratchDirectory.path();
    std::optional<sim::Root> root;
};

TEST_F(Transaction, CommitsWhatTheWorkChangedOnceItReturned)
{
    auto counted = sim::transact(*root, sim::Wait::bounded, [](sim::State& state) {
        ++state.tunnel().connection("A").stopCalls;
        return 7;
    });
    ASSERT_TRUE(counted.ok());
    EXPECT_EQ(counted.value(), 7);
    const std::string written = tunnelFile();
    EXPECT_NE(written.find("\"stopCalls\":1"), std::string::npos) << written;

    // Work that reads only writes nothing, not even the same bytes again.
    struct stat before, after;
    ASSERT_EQ(::stat((scratch + "/root/tunnel.json").c_str(), &before), 0);
    EXPECT_TRUE(sim::transact(*root, sim::Wait::bounded, [](sim::State& state) { state.tunnel(); }).ok());
    ASSERT_EQ(::stat((scratch + "/root/tunnel.json").c_str(), &after), 0);
    // A commit that put a new file in the old one's place would change the inode even with equal
    // bytes.
    EXPECT_EQ(before.st_ino, after.st_ino);
}

// Whatever the work throws is its one error, and nothing of what it changed reaches the disk.
TEST_F(Transaction, WorkThatFailsCommitsNothingAndGivesItsError)
{
    const std::string before = tunnelFile();
    // A SystemError comes back as thrown, while a system_error has its text appended to the
    // general sentence; a thrown int has no text to add.
    struct Case {
        const char* name;
        std::function<void()> fail;
        platform::SystemError expected;
    } cases[] = {
        {"system error",
         [] {
             throw platform::SystemError{"Some.Domain", 7, "Told so."};
         },
         {"Some.Domain", 7, "Told so."}},
        {"file",
         [] { throw std::system_error(ENOSPC, std::generic_category(), "cannot write x"); },
         {"NEVPNErrorDomain", 5,
          "The VPN preferences could not be read or written. cannot write x: No space left on device"}},
        {"memory", [] { throw std::bad_alloc(); }, {"NSPOSIXErrorDomain", 12, "Cannot allocate memory"}},
        {"anything", [] { throw 3; }, {"NEVPNErrorDomain", 5, "The VPN preferences could not be read or written."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto failed = sim::transact(*root, sim::Wait::bounded, [&](sim::State& state) {
            // Changes the state before failing, so that there is something to discard.
            ++state.tunnel().connection("A").stopCalls;
            c.fail();
        });
        ASSERT_FALSE(failed.ok());
        EXPECT_FALSE(failed.busy());
        EXPECT_EQ(failed.error(), c.expected);
        EXPECT_EQ(tunnelFile(), before);
    }
}

TEST_F(Transaction, ABusyLockIsAValueOrTheBoundedWaitsError)
{
    int holder = ::open((scratch + "/root/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    // flock belongs to the open file description, so this lock also conflicts with another open of
    // the file within the same process.
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    bool ran = false;
    auto tried = sim::transact(*root, sim::Wait::tryOnly, [&](sim::State&) { ran = true; });
    EXPECT_TRUE(tried.busy());
    EXPECT_FALSE(ran);
    // Asks for the bounded wait's error directly, which spares the test the 10 s.
    EXPECT_EQ(sim::lockedFailure(*root).description,
              "The VPN preferences could not be read or written. The VPN configuration store is locked by another "
              "process: " +
                  scratch + "/root/lock stayed locked for 10 s.");
    ::close(holder);
    EXPECT_TRUE(sim::transact(*root, sim::Wait::tryOnly, [&](sim::State&) { ran = true; }).ok());
    EXPECT_TRUE(ran);
}

// A root that must not be used fails the transaction, as every call reports it.
TEST_F(Transaction, ARefusedRootIsTheTransactionsError)
{
    const std::string refused = scratch + "/open";
    ASSERT_EQ(::mkdir(refused.c_str(), 0777), 0);
    // The umask may strip bits from mkdir's mode; chmod sets the group and other write bits
    // regardless.
    ASSERT_EQ(::chmod(refused.c_str(), 0777), 0);
    ::setenv("NETEXT_SIM_ROOT", refused.c_str(), 1);
    // The result is kept and the variable unset before any assertion can leave the test early.
    auto failed = sim::transact(sim::Wait::bounded, [](sim::State&) {});
    ::unsetenv("NETEXT_SIM_ROOT");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), (platform::SystemError{"NEVPNErrorDomain", 5,
                                                     "The VPN preferences could not be read or written. The simulated "
                                                     "system's root " +
                                                         refused + " is writable by group or others."}));
}

}  // namespace
