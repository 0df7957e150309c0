/*
 * Checks making, copying and removing directory trees relative to an open directory descriptor, on
 * real files in a scratch directory. The fixture opens that directory before each test, and its
 * helpers pass the descriptor on together with the scratch path, which failures are expected to
 * name. Tests prepare trees through the helpers and plain system calls, then examine the result by
 * absolute path, so the functions under test do not vouch for themselves alone. After each test
 * the scratch tree is removed by the same removal code, starting from the root directory.
 */
#include "platform/sim/host/directory_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "scratch_directory.h"

namespace {

class DirectoryTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        top = sim::Descriptor(::open(scratch.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(top);
    }
    // The system's own walk removes, from /, whatever the test left: a check of it on every tree.
    // What it could not remove goes with the scratch directory.
    void TearDown() override
    {
        // Starting at / makes the walk pass each directory on the way to the scratch directory.
        // substr(1) turns an absolute path such as /tmp/x into tmp/x, relative to that descriptor,
        // and the empty prefix stands for / itself.
        sim::Descriptor slash(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        sim::removeTree(slash.get(), scratch.substr(1), "");
    }

    // The trees below the scratch directory, through its descriptor.
    void makeDirectories(const std::string& relative, mode_t mode = 0700)
    {
        sim::makeDirectories(top.get(), relative, mode, scratch);
    }
    void copyTree(const std::string& from, const std::string& to)
    {
        // A source that does not open throws here, before any copying starts.
        sim::Descriptor source(::open((scratch + "/" + from).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!source) throw std::system_error(errno, std::generic_category(), "cannot open " + from);
        sim::copyTree(source.get(), scratch + "/" + from, top.get(), to, scratch);
    }
    void removeTree(const std::string& relative) { sim::removeTree(top.get(), relative, scratch); }

    void writeFile(const std::string& path, const std::string& content, mode_t mode)
    {
        // The temporary stream closes at the end of this statement, so the content is written
        // before chmod may take write permission away. Setting the mode afterwards also makes it
        // independent of the umask.
        std::ofstream(path) << content;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    static mode_t modeOf(const std::string& path)
    {
        // lstat reports a link as itself, not its target. The result still holds the file type
        // bits, so callers mask with 07777 to compare permissions; a missing path gives 0.
        struct stat info;
        return ::lstat(path.c_str(), &info) == 0 ? info.st_mode : 0;
    }

    // Declaration order matters: scratch is initialised from scratchDirectory, and top, declared
    // last, is closed before the directory object goes.
    ScratchDirectory scratchDirectory{"directory-tree"};
    const std::string scratch = scratchDirectory.path();
    sim::Descriptor top;
};

// Sets the umask for one test and puts the old one back.
struct Umask {
    explicit Umask(mode_t mask) : previous(::umask(mask)) {}
    ~Umask() { ::umask(previous); }
    mode_t previous;
};

// An extension bundle in miniature: nested directories, an executable, a link, a read-only folder,
// and what a careless umask leaves open to everyone. The copy lives below the private root.
TEST_F(DirectoryTree, CopyIsOwnerOnlyAndKeepsContentAndLinks)
{
    // With nothing masked, any narrowing of the copy's modes has to come from copyTree.
    Umask open(0);
    const std::string from = scratch + "/Tunnel.systemextension";
    makeDirectories("Tunnel.systemextension/Contents/MacOS", 0777);
    makeDirectories("Tunnel.systemextension/Contents/Sealed", 0777);
    writeFile(from + "/Contents/MacOS/provider", "#!/bin/sh\n", 0777);
    // Mode 0501 lets the owner read and execute but not write; the copy is expected at 0700. Files
    // without an execute bit, such as the 0444 seal, are expected at 0600.
    writeFile(from + "/Contents/MacOS/helper", "#!/bin/sh\n", 0501);
    writeFile(from + "/Contents/Info.plist", "<plist/>", 0666);
    writeFile(from + "/Contents/Sealed/seal", "sealed", 0444);
    ASSERT_EQ(::symlink("MacOS/provider", (from + "/Contents/current").c_str()), 0);
    // Sealed only after its file is in place, since an ordinary user cannot create entries in a
    // 0555 directory.
    ASSERT_EQ(::chmod((from + "/Contents/Sealed").c_str(), 0555), 0);

    const std::string to = scratch + "/copy";
    copyTree("Tunnel.systemextension", "copy");

    EXPECT_EQ(platform::files::readWholeFile(to + "/Contents/MacOS/provider"), "#!/bin/sh\n");
    EXPECT_EQ(platform::files::readWholeFile(to + "/Contents/Info.plist"), "<plist/>");
    const std::pair<const char*, mode_t> modes[] = {{"", 0700},
                                                    {"/Contents", 0700},
                                                    {"/Contents/MacOS", 0700},
                                                    {"/Contents/Sealed", 0700},
                                                    {"/Contents/MacOS/provider", 0700},
                                                    {"/Contents/MacOS/helper", 0700},
                                                    {"/Contents/Info.plist", 0600},
                                                    {"/Contents/Sealed/seal", 0600}};
    for (const auto& [path, mode] : modes) EXPECT_EQ(modeOf(to + path) & 07777, mode) << path;
    ASSERT_TRUE(S_ISLNK(modeOf(to + "/Contents/current")));
    // readlink adds no terminator; the zeroed buffer and the byte held back supply it for the
    // string comparison.
    char target[64] = {};
    ASSERT_GT(::readlink((to + "/Contents/current").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "MacOS/provider");

    // Write permission comes back so that TearDown can remove the entries inside as an ordinary
    // user.
    ASSERT_EQ(::chmod((from + "/Contents/Sealed").c_str(), 0755), 0);
}

TEST_F(DirectoryTree, MakeDirectoriesGivesExactlyTheModeWhateverTheUmask)
{
    // Under mask 0777 a plain mkdir with 0700 yields mode 0, and an ordinary user could not then
    // create inner. The directory names carry the mask in decimal, so 022 gives made-18.
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0777}}) {
        Umask set(mask);
        const std::string made = "made-" + std::to_string(mask);
        makeDirectories(made + "/inner", 0700);
        EXPECT_EQ(modeOf(scratch + "/" + made) & 07777, 0700u) << mask;
        EXPECT_EQ(modeOf(scratch + "/" + made + "/inner") & 07777, 0700u) << mask;
    }
    // An existing directory keeps its own mode.
    ASSERT_EQ(::chmod((scratch + "/made-0").c_str(), 0750), 0);
    // Both directories exist by now, so this call must succeed without resetting the 0750 set
    // above.
    makeDirectories("made-0/inner", 0700);
    EXPECT_EQ(modeOf(scratch + "/made-0") & 07777, 0750u);
}

TEST_F(DirectoryTree, CopyFailuresNameThePath)
{
    const std::string from = scratch + "/source";
    makeDirectories("source");
    writeFile(from + "/file", "x", 0644);
    makeDirectories("existing");
    try {
        copyTree("source", "existing");
        FAIL() << "copied onto an existing directory";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::file_exists);
        EXPECT_NE(std::string(error.what()).find(scratch + "/existing"), std::string::npos) << error.what();
    }
    // A pipe is neither file, directory nor link, and the copy must fail on it rather than skip
    // it. The fresh target name rules out the existing-directory error.
    ASSERT_EQ(::mkfifo((from + "/pipe").c_str(), 0600), 0);
    EXPECT_THROW(copyTree("source", "second"), std::system_error);
    EXPECT_THROW(copyTree("missing", "third"), std::system_error);
}

TEST_F(DirectoryTree, RemoveNeverFollowsALinkOut)
{
    const std::string outside = scratch + "/outside";
    makeDirectories("outside");
    writeFile(outside + "/keep", "keep", 0644);
    const std::string tree = scratch + "/tree";
    makeDirectories("tree/deep/er");
    // A read-only file must still go: unlinking needs write permission on its directory, not on
    // the file.
    writeFile(tree + "/deep/er/file", "gone", 0444);
    ASSERT_EQ(::symlink(outside.c_str(), (tree + "/deep/link").c_str()), 0);
    // A link on the way to the tree is not followed either.
    ASSERT_EQ(::symlink(outside.c_str(), (scratch + "/via").c_str()), 0);
    EXPECT_THROW(removeTree("via/keep"), std::system_error);
    EXPECT_THROW(makeDirectories("via/made"), std::system_error);
    EXPECT_FALSE(platform::files::fileExists(outside + "/made"));

    removeTree("tree");
    EXPECT_FALSE(platform::files::fileExists(tree));
    EXPECT_EQ(platform::files::readWholeFile(outside + "/keep"), "keep");
    // Removing a tree that is already gone counts as success.
    EXPECT_NO_THROW(removeTree("tree"));
}

TEST_F(DirectoryTree, MakeDirectoriesOverAFileFails)
{
    // The file stands first as the last component, then as one on the way; both must throw. A
    // trailing slash, as in a/b/c/, is accepted.
    writeFile(scratch + "/file", "", 0644);
    EXPECT_THROW(makeDirectories("file"), std::system_error);
    EXPECT_THROW(makeDirectories("file/below"), std::system_error);
    EXPECT_NO_THROW(makeDirectories("a/b/c/"));
    EXPECT_TRUE(sim::isDirectoryBelow(top.get(), "a/b/c"));
}

}  // namespace
