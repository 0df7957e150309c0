#include "platform/sim/directory_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/files.h"

namespace {

class DirectoryTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/directory-tree-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        scratch = pattern;
    }
    void TearDown() override { sim::removeTree(scratch); }

    void writeFile(const std::string& path, const std::string& content, mode_t mode)
    {
        std::ofstream(path) << content;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    static mode_t modeOf(const std::string& path)
    {
        struct stat info;
        return ::lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
    }

    std::string scratch;
};

// An extension bundle in miniature: nested directories, an executable, a link, a read-only folder.
TEST_F(DirectoryTree, CopyKeepsContentModesAndLinks)
{
    const std::string from = scratch + "/Tunnel.systemextension";
    sim::makeDirectories(from + "/Contents/MacOS");
    sim::makeDirectories(from + "/Contents/Sealed");
    writeFile(from + "/Contents/MacOS/provider", "#!/bin/sh\n", 0755);
    writeFile(from + "/Contents/Info.plist", "<plist/>", 0644);
    writeFile(from + "/Contents/Sealed/seal", "sealed", 0444);
    ASSERT_EQ(::symlink("MacOS/provider", (from + "/Contents/current").c_str()), 0);
    ASSERT_EQ(::chmod((from + "/Contents/Sealed").c_str(), 0555), 0);

    const std::string to = scratch + "/copy";
    sim::copyTree(from, to);

    EXPECT_EQ(platform::files::readWholeFile(to + "/Contents/MacOS/provider"), "#!/bin/sh\n");
    EXPECT_EQ(platform::files::readWholeFile(to + "/Contents/Info.plist"), "<plist/>");
    EXPECT_EQ(modeOf(to + "/Contents/MacOS/provider") & 07777, 0755u);
    EXPECT_EQ(modeOf(to + "/Contents/Sealed/seal") & 07777, 0444u);
    EXPECT_EQ(modeOf(to + "/Contents/Sealed") & 07777, 0555u);
    ASSERT_TRUE(S_ISLNK(modeOf(to + "/Contents/current")));
    char target[64] = {};
    ASSERT_GT(::readlink((to + "/Contents/current").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "MacOS/provider");

    ASSERT_EQ(::chmod((from + "/Contents/Sealed").c_str(), 0755), 0);
    ASSERT_EQ(::chmod((to + "/Contents/Sealed").c_str(), 0755), 0);
}

TEST_F(DirectoryTree, CopyFailuresNameThePath)
{
    const std::string from = scratch + "/source";
    sim::makeDirectories(from);
    writeFile(from + "/file", "x", 0644);
    sim::makeDirectories(scratch + "/existing");
    try {
        sim::copyTree(from, scratch + "/existing");
        FAIL() << "copied onto an existing directory";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::file_exists);
        EXPECT_NE(std::string(error.what()).find(scratch + "/existing"), std::string::npos) << error.what();
    }
    ASSERT_EQ(::mkfifo((from + "/pipe").c_str(), 0600), 0);
    EXPECT_THROW(sim::copyTree(from, scratch + "/second"), std::system_error);
    EXPECT_THROW(sim::copyTree(scratch + "/missing", scratch + "/third"), std::system_error);
}

TEST_F(DirectoryTree, RemoveNeverFollowsALinkOut)
{
    const std::string outside = scratch + "/outside";
    sim::makeDirectories(outside);
    writeFile(outside + "/keep", "keep", 0644);
    const std::string tree = scratch + "/tree";
    sim::makeDirectories(tree + "/deep/er");
    writeFile(tree + "/deep/er/file", "gone", 0444);
    ASSERT_EQ(::symlink(outside.c_str(), (tree + "/deep/link").c_str()), 0);

    sim::removeTree(tree);
    EXPECT_FALSE(platform::files::fileExists(tree));
    EXPECT_EQ(platform::files::readWholeFile(outside + "/keep"), "keep");
    EXPECT_NO_THROW(sim::removeTree(tree));
}

TEST_F(DirectoryTree, MakeDirectoriesOverAFileFails)
{
    writeFile(scratch + "/file", "", 0644);
    EXPECT_THROW(sim::makeDirectories(scratch + "/file"), std::system_error);
    EXPECT_THROW(sim::makeDirectories(scratch + "/file/below"), std::system_error);
    EXPECT_NO_THROW(sim::makeDirectories(scratch + "/a/b/c/"));
    EXPECT_TRUE(sim::isDirectory(scratch + "/a/b/c"));
}

}  // namespace
