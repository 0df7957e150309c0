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
#include <future>
#include <optional>
#include <thread>

#include "platform/network_extension.h"
#include "platform/sim/state/atomic_file.h"
#include "platform/sim/state/sim_root.h"
#include "platform/sim/state/state_unavailable.h"
#include "platform/utf8.h"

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
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "velmoray-root-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        scratch = pattern;
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
    }
    static mode_t modeOf(const std::string& path)
    {
        struct stat info;
        return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
    }
    static std::string refusal(const std::string& root)
    {
        try {
            sim::trustedRootExists(root);
        } catch (const sim::StateUnavailable& problem) {
            return problem.what();
        }
        return "";
    }

    std::string scratch;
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
    EXPECT_FALSE(sim::trustedRootExists(scratch + "/missing"));
    EXPECT_TRUE(sim::trustedRootExists(make("private", 0700)));
    EXPECT_TRUE(sim::trustedRootExists(make("readable", 0755)));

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
    EXPECT_NO_THROW(sim::ensureRoot(root));
}

TEST_F(SimRoot, CreatedRootIsPrivateWhateverTheUmask)
{
    Umask open(0);
    std::string root = scratch + "/parent/root/";
    sim::ensureRoot(root);
    EXPECT_EQ(modeOf(scratch + "/parent/root"), 0700u);
    EXPECT_EQ(modeOf(scratch + "/parent"), 0755u);
    Umask closed(0777);
    sim::ensureRoot(scratch + "/closed");
    EXPECT_EQ(modeOf(scratch + "/closed"), 0700u);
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

    std::promise<std::optional<platform::SystemError>> loaded;
    ne::TunnelProviderManager::loadAllFromPreferences([&](auto, auto error) { loaded.set_value(error); });
    auto loadError = loaded.get_future().get();
    ASSERT_TRUE(loadError);
    EXPECT_EQ(loadError->domain, "NEVPNErrorDomain");
    EXPECT_EQ(loadError->code, 5);
    EXPECT_EQ(loadError->description, expected);

    auto manager = ne::TunnelProviderManager::create();
    manager->protocolConfiguration = ne::VpnProtocol{};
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
    auto started = std::chrono::steady_clock::now();
    try {
        sim::LockFile lock(path, 300ms);
        FAIL() << "took a lock that another holder has";
    } catch (const sim::StoreLocked& problem) {
        EXPECT_EQ(std::string(problem.what()),
                  "The VPN configuration store is locked by another process: " + path + " stayed locked for 300 ms.");
        EXPECT_EQ(problem.systemError().description,
                  "The VPN preferences could not be read or written. " + std::string(problem.what()));
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);

    // A holder that lets go within the bound hands the lock on.
    std::thread release([holder] {
        std::this_thread::sleep_for(100ms);
        ::close(holder);
    });
    EXPECT_NO_THROW(sim::LockFile(path, 5s));
    release.join();
}

}  // namespace
