// What is reached below an open directory: never through a link, never above it, and the same
// whether the kernel resolves the whole path in one call or the system walks it step by step.
#include "platform/sim/host/descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "scratch_directory.h"

namespace {

namespace fs = std::filesystem;

class OpenBelow : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(scratch + "/top/a/b");
        fs::create_directories(scratch + "/outside");
        std::ofstream(scratch + "/top/a/b/file") << "below";
        std::ofstream(scratch + "/outside/file") << "outside";
        fs::create_directory_symlink(scratch + "/outside", scratch + "/top/a/out");
        fs::create_directory_symlink("b", scratch + "/top/a/near");
        fs::create_symlink(scratch + "/outside/file", scratch + "/top/a/b/link");
        fs::create_symlink(scratch + "/nowhere", scratch + "/top/a/b/dangling");
        top = sim::Descriptor(::open((scratch + "/top").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(top);
    }

    ScratchDirectory scratchDirectory{"open-below"};
    const std::string scratch = scratchDirectory.path();
    sim::Descriptor top;
};

// The bytes of what was opened, or the error.
std::string outcome(int fd)
{
    if (fd < 0) return std::string("error: ") + std::strerror(errno);
    sim::Descriptor opened(fd);
    struct stat info;
    if (::fstat(fd, &info) != 0) return "cannot examine";
    if (S_ISDIR(info.st_mode)) return "directory";
    if (S_ISLNK(info.st_mode)) return "the link itself";
    char bytes[64];
    ssize_t got = ::pread(fd, bytes, sizeof bytes, 0);
    return got < 0 ? "cannot read" : std::string(bytes, static_cast<std::size_t>(got));
}

TEST_F(OpenBelow, NoLinkIsFollowedAndNothingAboveIsReached)
{
    struct Case {
        const char* relative;
        int flags;
        const char* expected;
    } cases[] = {
        {"a/b/file", O_RDONLY, "below"},
        {"/a//b/file", O_RDONLY, "below"},
        {"a/./b/file", O_RDONLY, "below"},
        {"a/b/", O_RDONLY | O_DIRECTORY, "directory"},
        {"a/b/file/", O_RDONLY, "below"},
        {"a/b/file", O_RDONLY | O_DIRECTORY, "error: Not a directory"},
        {"a/b/missing", O_RDONLY, "error: No such file or directory"},
        {"a/missing/file", O_RDONLY, "error: No such file or directory"},
        {"", O_RDONLY, "error: No such file or directory"},
        {"/", O_RDONLY, "error: No such file or directory"},
        {"../top/a/b/file", O_RDONLY, "error: Permission denied"},
        {"a/../a/b/file", O_RDONLY, "error: Permission denied"},
        // A link on the way, to a directory outside or inside, is not a directory to pass.
        {"a/out/file", O_RDONLY, "error: Not a directory"},
        {"a/near/file", O_RDONLY, "error: Not a directory"},
        {"a/near", O_RDONLY | O_DIRECTORY, "error: Not a directory"},
        // A link at the end is not opened, only seen, and only as itself.
        {"a/b/link", O_RDONLY, "error: Too many levels of symbolic links"},
        {"a/b/dangling", O_RDONLY, "error: Too many levels of symbolic links"},
        {"a/b/link", O_PATH, "the link itself"},
        {"a/b/dangling", O_PATH, "the link itself"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(sim::openBelow(top.get(), c.relative, c.flags)), c.expected) << c.relative;
        EXPECT_EQ(outcome(sim::openBelowStepwise(top.get(), c.relative, c.flags)), c.expected)
            << c.relative << ", step by step";
    }
    EXPECT_EQ(sim::readFileBelow(top.get(), "a/b/file"), "below");
    EXPECT_EQ(sim::readFileBelow(top.get(), "a/b/link"), std::nullopt);
    EXPECT_EQ(sim::readFileBelow(top.get(), "a/out/file"), std::nullopt);
    EXPECT_TRUE(sim::existsBelow(top.get(), "a/b/dangling"));
    EXPECT_FALSE(sim::existsBelow(top.get(), "a/out/file"));
}

TEST_F(OpenBelow, CreatesWithTheModeAsked)
{
    for (auto open : {&sim::openBelow, &sim::openBelowStepwise}) {
        const std::string name = open == &sim::openBelow ? "a/b/made" : "a/b/made-step";
        sim::Descriptor made(open(top.get(), name, O_WRONLY | O_CREAT | O_EXCL, 0640));
        ASSERT_TRUE(made) << name << ": " << std::strerror(errno);
        struct stat info;
        ASSERT_EQ(::fstat(made.get(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777 & ~0640, 0u) << name;
        EXPECT_TRUE(fs::is_regular_file(scratch + "/top/" + name));
        // Never through a link, even to make a file where the link points.
        errno = 0;
        EXPECT_EQ(open(top.get(), "a/out/" + name.substr(4), O_WRONLY | O_CREAT | O_EXCL, 0600), -1);
        EXPECT_EQ(errno, ENOTDIR) << name;
    }
    EXPECT_FALSE(fs::exists(scratch + "/outside/made"));
    EXPECT_FALSE(fs::exists(scratch + "/outside/made-step"));
}

}  // namespace
