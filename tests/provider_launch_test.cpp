// The provider's launch: detached from the caller as a system service would be.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/files.h"
#include "platform/sim/host/provider_launch.h"
#include "scratch_directory.h"

namespace {

namespace fs = std::filesystem;

std::string linkTarget(const std::string& path)
{
    std::error_code error;
    return fs::read_symlink(path, error).string();
}

// The session id, field 6 of /proc/PID/stat, after the command name in parentheses.
long sessionOf(pid_t pid)
{
    auto stat = platform::files::readWholeFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return -1;
    std::istringstream fields(stat->substr(stat->rfind(')') + 2));
    std::string state;
    long parent = 0, group = 0, session = -1;
    fields >> state >> parent >> group >> session;
    return session;
}

TEST(ProviderLaunch, RunsInSlashInItsOwnSessionWithNoneOfTheCallersDescriptors)
{
    const ScratchDirectory scratchDirectory("velmoray-launch");
    const std::string& scratch = scratchDirectory.path();
    // Any bytes: the root reaches the provider unchanged.
    const std::string root = scratch + "/root-\xff";
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    // Stands in for the provider: waits for the end of its launch document, then reports, through
    // the root it was handed as descriptor 3.
    const std::string program = root + "/provider";
    std::ofstream(program) << "#!/bin/sh\ndocument=$(cat)\nprintf '%s|%s|%s' \"$(pwd)\" \"$NETEXT_SIM_ROOT\" "
                              "\"$document\" > /proc/self/fd/3/report\n";
    ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
    int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(rootFd, 0);

    // A descriptor the caller holds open without close-on-exec, as a caller that waits for the
    // end of the bridge's output does.
    int held[2];
    ASSERT_EQ(::pipe(held), 0);
    auto launched = sim::launchDetached(rootFd, root, "provider");
    ASSERT_TRUE(launched);
    ::close(held[1]);
    pollfd watched{held[0], POLLIN, 0};
    ASSERT_EQ(::poll(&watched, 1, 5000), 1) << "the provider holds the caller's pipe open";
    char byte;
    EXPECT_EQ(::read(held[0], &byte, 1), 0);
    ::close(held[0]);

    const pid_t pid = static_cast<pid_t>(launched->pid);
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd/";
    EXPECT_EQ(sessionOf(pid), pid);
    EXPECT_EQ(linkTarget("/proc/" + std::to_string(pid) + "/cwd"), "/");
    EXPECT_EQ(linkTarget(fds + "0").rfind("pipe:", 0), 0u) << linkTarget(fds + "0");
    EXPECT_EQ(linkTarget(fds + "1"), "/dev/null");
    EXPECT_EQ(linkTarget(fds + "2"), "/dev/null");
    EXPECT_EQ(linkTarget(fds + "3"), root);

    EXPECT_TRUE(sim::sendLaunchDocument(*launched, "the launch document"));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(platform::files::readWholeFile(root + "/report"), "/|" + root + "|the launch document");

    // Only the program below the root runs: a link there to another is refused, not followed.
    ASSERT_EQ(::symlink(program.c_str(), (root + "/link").c_str()), 0);
    EXPECT_FALSE(sim::launchDetached(rootFd, root, "link"));
    EXPECT_FALSE(sim::launchDetached(rootFd, root, "missing"));
    ::close(rootFd);
}

}  // namespace
