// make-bundle builds the bundle only where nobody but the caller can change it, and makes it so
// that nobody else can, whatever the umask.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "build_settings.h"
#include "harness.h"

namespace blackbox {

namespace {

namespace fs = std::filesystem;

// An account no test machine uses, to stand for another local user.
constexpr uid_t otherUser = 54321;

// Bundle directory name used to build the expected paths. It includes the suffix, so the tests
// append just the part below it, such as "/Contents/MacOS".
const std::string app = std::string(build_settings::displayName) + ".app";
// Serves twice in the expected layout: with ".systemextension" added it names the extension's
// directory, and bare it names the program inside that directory.
const std::string extension = build_settings::packetTunnelBundleIdentifier;

// Every path below the directory with its type and mode, one line each, sorted.
std::vector<std::string> modes(const std::string& directory)
{
    // The iterator visits what is below the directory and not the directory itself, so a test that
    // cares about the top directory's mode has to stat it separately.
    std::vector<std::string> lines;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        struct stat info;
        // lstat describes a symbolic link itself instead of its target, so a link shows up as "?"
        // and cannot pass for a file or directory. An entry that cannot be read is left out, which
        // a comparison with the expected list then shows as a missing line.
        if (::lstat(entry.path().c_str(), &info) != 0) continue;
        // The mask 07777 keeps the set-id and sticky bits as well as the permissions. The result
        // is four octal digits, such as "0755" or "1777", which fit the buffer with their
        // terminator.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", info.st_mode & 07777);
        std::string kind = S_ISDIR(info.st_mode) ? "d" : S_ISREG(info.st_mode) ? "f" : "?";
        // Cutting off the directory's length leaves the leading slash: below "/t/umask-000", the
        // entry "/t/umask-000/made" becomes "/made". That lets one expected list serve each umask.
        lines.push_back(kind + " " + mode + " " + entry.path().string().substr(directory.size()));
    }
    // Directory iteration has no fixed order, so sorting is what makes the lists comparable. With
    // the type and mode in front, "d" lines come before "f" lines, and "f 0644" before "f 0755".
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Holds sorted full paths without modes or contents. Comparing two listings therefore reveals
// entries that were added, removed or renamed, but not a file rewritten in place.
std::vector<std::string> listing(const std::string& directory)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) names.push_back(entry.path().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

class MakeBundle : public SimulatedSystem {
protected:
    // The umask is inherited across exec, so a shell sets it for the program without touching the
    // test process. Because exec replaces the shell, the exit code is the program's own. The
    // program and directory arrive as "$0" and "$1" and are not parsed as shell text; the umask is
    // pasted into the script, so it must be plain octal digits.
    RunResult makeBundle(const std::string& directory, const std::string& umask = "022")
    {
        return runProgram("/bin/sh",
                          {"-c", "umask " + umask + "; exec \"$0\" make-bundle \"$1\"",
                           buildDirectory() + "/netext-sim", directory},
                          "", environment());
    }
};

// Under any umask, the bundle holds exactly this: directories and programs 0755, the rest 0644.
TEST_F(MakeBundle, EverythingIsTheCallersToChangeWhateverTheUmask)
{
    // Must stay in the order modes() sorts into, since the vectors are compared element by
    // element. An entry too many fails the test just as a missing one does.
    const std::vector<std::string> expected = {
        "d 0755 /made",
        "d 0755 /made/" + app,
        "d 0755 /made/" + app + "/Contents",
        "d 0755 /made/" + app + "/Contents/Library",
        "d 0755 /made/" + app + "/Contents/Library/SystemExtensions",
        "d 0755 /made/" + app + "/Contents/Library/SystemExtensions/" + extension + ".systemextension",
        "d 0755 /made/" + app + "/Contents/Library/SystemExtensions/" + extension + ".systemextension/Contents",
        "d 0755 /made/" + app + "/Contents/Library/SystemExtensions/" + extension + ".systemextension/Contents/MacOS",
        "d 0755 /made/" + app + "/Contents/MacOS",
        "f 0644 /made/" + app + "/Contents/embedded.provisionprofile",
        "f 0755 /made/" + app + "/Contents/Library/SystemExtensions/" + extension + ".systemextension/Contents/MacOS/" +
            extension,
        "f 0755 /made/" + app + "/Contents/MacOS/VelmorayNetworkBridge",
    };
    // Each umask would spoil a different part if modes were left to it: a directory requested as
    // 0777 would come out as 0777 under 000, 0775 under 002 and 0700 under 077, none of them the
    // expected 0755.
    for (const char* umask : {"000", "002", "077"}) {
        SCOPED_TRACE(umask);
        // A separate parent for each umask keeps one run's bundle out of the next run's listing.
        const std::string parent = temporary + "/umask-" + umask;
        RunResult made = makeBundle(parent + "/made", umask);
        ASSERT_EQ(made.exitCode, 0) << made.err;
        EXPECT_EQ(made.out, json::write(json::Value{
                                {"bridge", parent + "/made/" + app + "/Contents/MacOS/VelmorayNetworkBridge"}}) +
                                "\n");
        EXPECT_EQ(made.err, "");
        std::vector<std::string> found = modes(parent);
        EXPECT_EQ(found, expected);
        // modes() starts below the parent, so the parent's own mode is checked here.
        struct stat info;
        ASSERT_EQ(::stat(parent.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0755u) << "a missing parent is made as the caller's own";
        EXPECT_EQ(readFile(parent + "/made/" + app + "/Contents/MacOS/VelmorayNetworkBridge"),
                  readFile(buildDirectory() + "/VelmorayNetworkBridge"));
    }
    // An existing empty directory of the caller's keeps its own mode.
    const std::string own = temporary + "/own";
    // 0700 differs from the 0755 given to directories the command creates, so resetting the mode
    // of an existing directory would be noticed below.
    ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
    ASSERT_EQ(makeBundle(own, "000").exitCode, 0);
    struct stat info;
    ASSERT_EQ(::stat(own.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
}

// One place where the command has to refuse to build. The problem text is a function because some
// messages contain the parent's path, which is known only once the test has its temporary
// directory.
struct BundlePlace {
    const char* name;
    // Prepares DIR below the test's directory.
    std::function<void(const std::string& directory)> prepare;
    // What is wrong, after DIR's path: the answer is "netext-sim: DIR " and this.
    std::function<std::string(const std::string& directory)> problem;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const BundlePlace& refusal, std::ostream* out) { *out << refusal.name; }

class MakeBundleRefusal : public MakeBundle, public ::testing::WithParamInterface<BundlePlace> {};

TEST_P(MakeBundleRefusal, NamesThePathAndWritesNothing)
{
    const std::string directory = temporary + "/place/app";
    // Creates just the parent. Each case then decides whether the directory itself exists, and the
    // two "Inside" cases change the parent and leave the directory absent.
    fs::create_directories(temporary + "/place");
    GetParam().prepare(directory);
    // Taken after prepare(), so what the case itself creates is part of the baseline. It covers
    // the whole temporary directory, so something written beside the target, or through a link
    // into its "-real" directory, is caught too.
    const std::vector<std::string> before = listing(temporary);
    // Both runs use the same place, so the second also shows that the first refusal left the
    // answer unchanged.
    for (const char* umask : {"022", "000"}) {
        RunResult result = makeBundle(directory, umask);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "netext-sim: " + directory + " " + GetParam().problem(directory) + "\n");
        EXPECT_EQ(listing(temporary), before);
    }
}

// Giving a file to another account takes root privileges on the usual systems, so the cases that
// use this rely on the tests having them.
const auto owned = [](const std::string& path) { ASSERT_EQ(::chown(path.c_str(), otherUser, otherUser), 0); };
// mkdir filters its mode through the test's umask, so 0777 could become 0755. chmod then sets the
// exact bits, sticky included.
const auto made = [](const std::string& path, mode_t mode) {
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
};
const auto parentOf = [](const std::string& path) { return fs::path(path).parent_path().string(); };

INSTANTIATE_TEST_SUITE_P(
    Directories, MakeBundleRefusal,
    ::testing::Values(
        BundlePlace{"AnotherUsersDirectory",
                    [](const std::string& directory) {
                        // Mode 0755 rules out the writable-by-others answer, leaving ownership as
                        // the reason for the refusal.
                        made(directory, 0755);
                        owned(directory);
                    },
                    [](const std::string&) { return "is owned by another user"; }},
        BundlePlace{"WritableByOthers", [](const std::string& directory) { made(directory, 0777); },
                    [](const std::string&) { return "is writable by group or others"; }},
        BundlePlace{"WritableByGroup", [](const std::string& directory) { made(directory, 0775); },
                    [](const std::string&) { return "is writable by group or others"; }},
        // Sticky keeps others from taking the caller's names, not from adding their own.
        BundlePlace{"StickyAndWritableByOthers", [](const std::string& directory) { made(directory, 01777); },
                    [](const std::string&) { return "is writable by group or others"; }},
        BundlePlace{"InsideADirectoryOthersCanWrite",
                    [](const std::string& directory) { ASSERT_EQ(::chmod(parentOf(directory).c_str(), 0777), 0); },
                    [](const std::string& directory) {
                        // The message names both paths: the requested directory first, then the
                        // parent that is at fault.
                        return "is inside " + parentOf(directory) + ", which is writable by group or others";
                    }},
        BundlePlace{"InsideAnotherUsersDirectory", [](const std::string& directory) { owned(parentOf(directory)); },
                    [](const std::string& directory) {
                        return "is inside " + parentOf(directory) + ", which is owned by another user";
                    }},
        BundlePlace{"ASymbolicLink",
                    [](const std::string& directory) {
                        // The link's target is an empty 0755 directory of the caller's, so the
                        // link itself is the one thing left to object to.
                        made(directory + "-real", 0755);
                        fs::create_directory_symlink(directory + "-real", directory);
                    },
                    [](const std::string&) { return "is a symbolic link, not a directory"; }},
        BundlePlace{"AFile", [](const std::string& directory) { std::ofstream(directory) << "x"; },
                    [](const std::string&) { return "is not a directory"; }},
        BundlePlace{"NotEmpty",
                    [](const std::string& directory) {
                        // Ownership and mode are acceptable here, so the file inside is what
                        // causes the refusal.
                        made(directory, 0755);
                        std::ofstream(directory + "/notes.txt") << "mine";
                    },
                    [](const std::string&) { return "is not empty"; }}),
    [](const auto& info) { return std::string(info.param.name); });

// A sticky directory of root's, as /tmp is, may hold the bundle: others cannot take what is there.
TEST_F(MakeBundle, ASharedStickyDirectoryOfRootsMayHoldIt)
{
    // The sticky bit makes the difference for a parent: 01777 is accepted here, while the 0777
    // parent in InsideADirectoryOthersCanWrite is refused. On the target directory itself even
    // 01777 is refused.
    const std::string shared = temporary + "/shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(::chown(shared.c_str(), 0, 0), 0);
    RunResult result = makeBundle(shared + "/mine");
    ASSERT_EQ(result.exitCode, 0) << result.err;
    auto env = environment();
    // Running the bridge from the finished bundle shows that it works in this place, beyond having
    // been written there.
    RunResult installed =
        runProgram(shared + "/mine/" + app + "/Contents/MacOS/VelmorayNetworkBridge", {"install-profile"}, "{}", env);
    EXPECT_EQ(installed.exitCode, 0) << installed.out;
}

}  // namespace blackbox
