// The simulated root: where it is, when an existing one is trusted, what is made below it, and
// how long its lock is waited for.
#include <gtest/gtest.h>

#include <pwd.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "platform/network_extension.h"
#include "platform/sim/state/atomic_file.h"
#include "platform/sim/state/sim_root.h"
#include "platform/sim/state/state_unavailable.h"
#include "platform/utf8.h"
#include "scratch_directory.h"
#include "served_main_loop.h"

namespace {

namespace fs = std::filesystem;
namespace ne = platform::ne;
using namespace std::chrono_literals;

// An account no test machine uses, to stand for another user.
constexpr uid_t otherUser = 54321;

// Sets (or, with none, removes) an environment variable for one test.
class Variable {
public:
    Variable(const char* name, std::optional<std::string> value) : name_(name)
    {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }
    ~Variable() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

struct Umask {
    explicit Umask(mode_t mask) : previous(::umask(mask)) {}
    ~Umask() { ::umask(previous); }
    mode_t previous;
};

class SimRoot : public ::testing::Test {
protected:
    static mode_t modeOf(const std::string& path)
    {
        struct stat info;
        return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
    }
    static std::string refusal(const std::string& root)
    {
        try {
            sim::openRoot(root, false);
        } catch (const sim::StateUnavailable& problem) {
            return problem.what();
        }
        return "";
    }

    ScratchDirectory scratchDirectory{"velmoray-root"};
    const std::string scratch = scratchDirectory.path();
};

TEST_F(SimRoot, PathFromTheEnvironmentIsAbsoluteWithoutTrailingSlashes)
{
    std::string cwd = fs::current_path().string();
    std::string home = ::getpwuid(::geteuid())->pw_dir;
    struct Case {
        std::optional<std::string> root, state, home;
        std::string expected;
    } cases[] = {
        {"/srv/sim", "/state", "/home/u", "/srv/sim"},
        {"/srv/sim/", std::nullopt, std::nullopt, "/srv/sim"},
        {"/srv//sim///", std::nullopt, std::nullopt, "/srv/sim"},
        {"/", std::nullopt, std::nullopt, "/"},
        {"relative/sim/", std::nullopt, std::nullopt, cwd + "/relative/sim"},
        {"", "/state/", "/home/u", "/state/netext-sim"},
        {std::nullopt, std::nullopt, "/home/u/", "/home/u/.local/state/netext-sim"},
        // Without HOME the account's own home, never a directory that every user shares.
        {std::nullopt, std::nullopt, std::nullopt, home + "/.local/state/netext-sim"},
        {std::nullopt, "", "", home + "/.local/state/netext-sim"},
        // The base directory rules ignore a relative value.
        {std::nullopt, "state", "/home/u", "/home/u/.local/state/netext-sim"},
    };
    for (const auto& c : cases) {
        Variable root("NETEXT_SIM_ROOT", c.root), state("XDG_STATE_HOME", c.state), homeVariable("HOME", c.home);
        EXPECT_EQ(sim::rootPath(), c.expected)
            << c.root.value_or("(unset)") << " " << c.state.value_or("(unset)") << " " << c.home.value_or("(unset)");
    }
}

TEST_F(SimRoot, ExistingRootIsTrustedOnlyWhenPrivateToTheCaller)
{
    auto make = [&](const std::string& name, mode_t mode) {
        std::string path = scratch + "/" + name;
        EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    };
    EXPECT_FALSE(sim::openRoot(scratch + "/missing", false));
    EXPECT_TRUE(sim::openRoot(make("private", 0700), false));
    EXPECT_TRUE(sim::openRoot(make("readable", 0755), false));

    std::string groupWritable = make("group-writable", 0770);
    std::string worldWritable = make("world-writable", 01777);
    std::string foreign = make("foreign", 0700);
    ASSERT_EQ(::chown(foreign.c_str(), otherUser, otherUser), 0);
    std::string link = scratch + "/link";
    ASSERT_EQ(::symlink((scratch + "/private").c_str(), link.c_str()), 0);
    std::string file = scratch + "/file";
    ASSERT_EQ(::close(::open(file.c_str(), O_CREAT | O_WRONLY, 0600)), 0);

    const std::pair<std::string, std::string> refused[] = {
        {groupWritable, "is writable by group or others"},
        {worldWritable, "is writable by group or others"},
        {foreign, "is owned by another user"},
        {link, "is a symbolic link, not a directory"},
        {file, "is not a directory"},
        {file + "/below", "cannot be examined: Not a directory"},
    };
    for (const auto& [path, problem] : refused)
        EXPECT_EQ(refusal(path), "The simulated system's root " + path + " " + problem + ".");
    EXPECT_EQ(refusal(""), "The simulated system has no root: set NETEXT_SIM_ROOT or HOME.");
}

// Every directory above the root decides who could put another directory in its place: only the
// caller and root may, and a sticky directory of theirs lets others add names, never take ours.
TEST_F(SimRoot, AnAncestorAnotherUserCouldChangeIsRefusedByName)
{
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        const char* problem;  // none: trusted
    } cases[] = {
        {"private", 0700, 0, nullptr},
        {"shared-sticky", 01777, 0, nullptr},
        {"group-writable", 0775, 0, "writable by group or others"},
        {"world-writable", 0777, 0, "writable by group or others"},
        {"foreign", 0755, otherUser, "owned by another user"},
        {"foreign-sticky", 01777, otherUser, "owned by another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string parent = scratch + "/" + c.name;
        ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(parent.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(parent.c_str(), c.owner, c.owner), 0);
        for (const std::string& root : {parent + "/root", parent + "/below/root"}) {
            const std::string problem = c.problem ? "The simulated system's root " + root + " is inside " + parent +
                                                        ", which is " + c.problem + "."
                                                  : "";
            EXPECT_EQ(refusal(root), problem);
            if (c.problem) {
                EXPECT_THROW(sim::openRoot(root, true), sim::StateUnavailable);
            } else {
                EXPECT_NO_THROW(sim::openRoot(root, true));
            }
        }
        // Nothing was made below a refused ancestor.
        if (c.problem) {
            EXPECT_TRUE(fs::is_empty(parent));
        }
    }
}

// A link among the ancestors is followed once and its target walked, so a safe target is fine
// and an unsafe one is named as it is.
TEST_F(SimRoot, ALinkAmongTheAncestorsIsResolvedFirst)
{
    ASSERT_EQ(::mkdir((scratch + "/real").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((scratch + "/real").c_str(), (scratch + "/link").c_str()), 0);
    EXPECT_NO_THROW(sim::openRoot(scratch + "/link/root", true));
    EXPECT_TRUE(fs::is_directory(scratch + "/real/root"));
    ASSERT_EQ(::chmod((scratch + "/real").c_str(), 0777), 0);
    EXPECT_EQ(refusal(scratch + "/link/root"), "The simulated system's root " + scratch + "/link/root is inside " +
                                                   scratch + "/real, which is writable by group or others.");
}

// However the path reaches the directory (links in a chain, `.`, `..`, doubled slashes), the
// walk checks the directories it really passes and names them as they are.
TEST_F(SimRoot, EveryWayToTheSameAncestorIsCheckedAsIt)
{
    ASSERT_EQ(::mkdir((scratch + "/real").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((scratch + "/real").c_str(), (scratch + "/first").c_str()), 0);
    ASSERT_EQ(::symlink("first", (scratch + "/second").c_str()), 0);
    // The way given, and the root as its refusal shows it.
    const std::pair<std::string, std::string> ways[] = {
        {scratch + "/real/root", scratch + "/real/root"},
        {scratch + "//real///root/", scratch + "/real/root"},
        {scratch + "/./real/root", scratch + "/./real/root"},
        {scratch + "/real/../real/root", scratch + "/real/../real/root"},
        {scratch + "/second/root", scratch + "/second/root"},
        {scratch + "/first/../real/root", scratch + "/first/../real/root"},
        {scratch + "/second/./root", scratch + "/second/./root"},
    };
    for (const auto& [way, shown] : ways) EXPECT_NO_THROW(sim::openRoot(way, true)) << way;
    EXPECT_TRUE(fs::is_directory(scratch + "/real/root"));
    ASSERT_EQ(::chmod((scratch + "/real").c_str(), 0777), 0);
    for (const auto& [way, shown] : ways)
        EXPECT_EQ(refusal(way), "The simulated system's root " + shown + " is inside " + scratch +
                                    "/real, which is writable by group or others.");
}

// A process that found no root finds the one made after, checked as any, when it looks again in
// the directory it already walked to.
TEST_F(SimRoot, RootMadeAfterTheProcessFoundNoneIsFoundAndChecked)
{
    const std::string root = scratch + "/later";
    Variable variable("NETEXT_SIM_ROOT", root);
    EXPECT_FALSE(sim::existingRoot());
    EXPECT_FALSE(sim::existingRoot());
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
    EXPECT_THROW(sim::existingRoot(), sim::StateUnavailable);
    ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
    auto found = sim::existingRoot();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path(), root);

    // Another path is walked to afresh, every directory on the way checked.
    const std::string unsafe = scratch + "/unsafe";
    ASSERT_EQ(::mkdir(unsafe.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(unsafe.c_str(), 0777), 0);
    Variable elsewhere("NETEXT_SIM_ROOT", unsafe + "/root");
    EXPECT_THROW(sim::existingRoot(), sim::StateUnavailable);
}

// A directory is the root only when nothing in it can be somebody else's.
TEST_F(SimRoot, OnlyAnEmptyMarkedOrOwnDirectoryIsAdopted)
{
    auto make = [&](const std::string& name, std::vector<std::string> files) {
        std::string path = scratch + "/" + name;
        EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
        for (const auto& file : files) std::ofstream(path + "/" + file) << "x";
        return path;
    };
    const std::string kept = "holds files that are not the simulated system's";
    const std::pair<std::string, std::string> cases[] = {
        {make("empty", {}), ""},
        {make("marked", {".netext-sim", "thesis.odt"}), ""},
        {make("before-the-marker", {"preferences.json", "tunnel.json", "lock", "tunnel.json.tmp.123"}), ""},
        {make("documents", {"thesis.odt"}), kept},
        {make("almost-own", {"preferences.json", "notes.tmp.txt"}), kept},
        {make("not-a-temporary", {"tunnel.json.tmp.12a"}), kept},
    };
    for (const auto& [path, problem] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(refusal(path), problem.empty() ? "" : "The simulated system's root " + path + " " + problem + ".");
        if (!problem.empty()) {
            EXPECT_THROW(sim::openRoot(path, true), sim::StateUnavailable);
            EXPECT_FALSE(fs::exists(path + "/.netext-sim"));
        } else {
            EXPECT_NO_THROW(sim::openRoot(path, true));
            EXPECT_TRUE(fs::exists(path + "/.netext-sim"));
        }
    }
}

TEST_F(SimRoot, PathBytesAreShownDecodedAndNeverAbort)
{
    std::string root = scratch + "/caf\xe9\xff";
    ASSERT_EQ(::mkdir(root.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
    std::string message = refusal(root);
    EXPECT_TRUE(platform::utf8::isValid(message)) << message;
    EXPECT_EQ(message, "The simulated system's root " + scratch +
                           "/caf\xef\xbf\xbd\xef\xbf\xbd is writable by group or others.");
    ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
    EXPECT_NO_THROW(sim::openRoot(root, true));
}

TEST_F(SimRoot, CreatedRootIsPrivateWhateverTheUmask)
{
    Umask open(0);
    std::string root = scratch + "/parent/root/";
    sim::openRoot(root, true);
    EXPECT_EQ(modeOf(scratch + "/parent/root"), 0700u);
    EXPECT_EQ(modeOf(scratch + "/parent"), 0755u);
    Umask closed(0777);
    sim::openRoot(scratch + "/closed", true);
    EXPECT_EQ(modeOf(scratch + "/closed"), 0700u);
    // Marked as the system's own, so that it is told from a folder that only happens to be there.
    EXPECT_TRUE(fs::exists(scratch + "/closed/.netext-sim"));
}

// Through the platform calls: a refused root fails them with NEVPNErrorDomain 5, and nothing is
// written there.
TEST_F(SimRoot, RefusedRootFailsEveryCallAndStaysUntouched)
{
    std::string root = scratch + "/root";
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(::chown(root.c_str(), otherUser, otherUser), 0);
    Variable variable("NETEXT_SIM_ROOT", root + "/");
    const std::string expected = "The VPN preferences could not be read or written. The simulated system's root " +
                                 root + " is owned by another user.";

    auto loadError = servedUntilHandled<std::optional<platform::SystemError>>([](auto handled) {
        ne::TunnelProviderManager::loadAllFromPreferences([handled](auto, auto error) { handled(std::move(error)); });
    });
    ASSERT_TRUE(loadError);
    EXPECT_EQ(loadError->domain, "NEVPNErrorDomain");
    EXPECT_EQ(loadError->code, 5);
    EXPECT_EQ(loadError->description, expected);

    auto manager = ne::TunnelProviderManager::create();
    manager->properties().protocolConfiguration = ne::VpnProtocol{};
    std::promise<std::optional<platform::SystemError>> saved;
    manager->saveToPreferences([&](auto error) { saved.set_value(error); });
    auto saveError = saved.get_future().get();
    ASSERT_TRUE(saveError);
    EXPECT_EQ(saveError->code, 5);
    EXPECT_EQ(saveError->description, expected);

    EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(SimRoot, LockWaitIsBounded)
{
    std::string path = scratch + "/lock";
    int holder = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    int directory = ::open(scratch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(sim::LockFile::acquire(directory, "lock", 300ms, scratch)) << "took a lock that another holder has";
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_EQ(sim::LockFile::busyText(path, 300ms),
              "The VPN configuration store is locked by another process: " + path + " stayed locked for 300 ms.");
    // Only tried: no wait at all.
    started = std::chrono::steady_clock::now();
    EXPECT_FALSE(sim::LockFile::acquire(directory, "lock", 0ms, scratch));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 200ms);

    // A holder that lets go within the bound hands the lock on.
    std::thread release([holder] {
        std::this_thread::sleep_for(100ms);
        ::close(holder);
    });
    EXPECT_TRUE(sim::LockFile::acquire(directory, "lock", 5s, scratch));
    release.join();
    ::close(directory);
}

}  // namespace
