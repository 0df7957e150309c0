// The simulated system's root may be pointed at anybody's folder: it takes only a directory that
// is empty, marked as its own, or holds nothing but its own names, and it removes only those.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "harness.h"

namespace blackbox {

namespace {

namespace fs = std::filesystem;

const std::string startRequest = R"({"runtimeConfig":{"server":"vpn.example.net"}})";

// Every name below the directory with its bytes (or "dir"), to compare before and after.
std::map<std::string, std::string> contents(const std::string& directory)
{
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(directory))
        found[entry.path().string().substr(directory.size())] =
            entry.is_directory() ? "dir" : readFile(entry.path().string());
    return found;
}

std::string refusalLine(const std::string& message, const std::string& stage)
{
    return json::write(json::Value{{"error", "The VPN preferences could not be read or written. " + message},
                                   {"errorCode", 5},
                                   {"errorDomain", "NEVPNErrorDomain"},
                                   {"ok", false},
                                   {"stage", stage}});
}

std::string refusal(const std::string& root, const std::string& stage)
{
    return refusalLine("The simulated system's root " + root + " holds files that are not the simulated system's.",
                       stage);
}

}  // namespace

class RootAdoption : public SimulatedSystem {
protected:
    // A user's folder: a document, a file whose name looks like a temporary, and a folder.
    void placeUsersFiles(const std::string& directory)
    {
        fs::create_directories(directory + "/photos");
        std::ofstream(directory + "/thesis.odt") << "chapter one";
        std::ofstream(directory + "/notes.tmp.txt") << "remember";
        std::ofstream(directory + "/photos/cat.jpg") << "cat";
    }
};

TEST_F(RootAdoption, AFolderOfSomeonesFilesIsRefusedAndLosesNothing)
{
    placeUsersFiles(root);
    const auto before = contents(root);
    for (const char* command : {"status", "stop", "read-log"})
        expectOutput(bridge({command}, R"({"type":"tun"})"), refusal(root, "load-all-preferences"), 1);
    expectOutput(bridge({"start"}, startRequest), refusal(root, "load-all-preferences"), 1);
    expectOutput(bridge({"install-profile"}), refusal(root, "activate-system-extension"), 1);
    for (const std::vector<std::string>& call : std::vector<std::vector<std::string>>{{"reset"},
                                                                                      {"profiles"},
                                                                                      {"fault", "clear"},
                                                                                      {"container", "create"},
                                                                                      {"provider"},
                                                                                      {"extension"}}) {
        RunResult result = sim(call);
        EXPECT_EQ(result.exitCode, 1) << call[0];
        EXPECT_EQ(result.err, "netext-sim: The simulated system's root " + root +
                                  " holds files that are not the simulated system's.\n")
            << call[0];
    }
    EXPECT_EQ(contents(root), before);
}

// Files someone put into the system's own root later are theirs: no command and no reset takes
// them, while what killed writers of the system left is swept.
TEST_F(RootAdoption, AMarkedRootKeepsTheFilesOfOthersThroughEveryCommandAndReset)
{
    installProfile();
    placeUsersFiles(root);
    std::ofstream(root + "/tunnel.json.tmp.123456789") << "{\"half";
    std::ofstream(root + "/preferences.json.tmp.mine") << "not the system's";
    const std::string container = containerPath();
    std::ofstream(container + "/app-data.txt") << "the app's";

    ASSERT_EQ(bridge({"install-profile"}).exitCode, 0);
    ASSERT_EQ(bridge({"start"}, startRequest).exitCode, 0);
    ASSERT_EQ(bridge({"status"}).exitCode, 0);
    ASSERT_EQ(bridge({"read-log"}, R"({"type":"tun"})").exitCode, 0);
    ASSERT_EQ(bridge({"stop"}).exitCode, 0);
    EXPECT_FALSE(fs::exists(root + "/tunnel.json.tmp.123456789"));
    EXPECT_EQ(readFile(container + "/app-data.txt"), "the app's");
    simJson({"reset"});

    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(root)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{".netext-sim", "lock", "notes.tmp.txt", "photos",
                                           "preferences.json.tmp.mine", "thesis.odt"}));
    EXPECT_EQ(readFile(root + "/thesis.odt"), "chapter one");
    EXPECT_EQ(readFile(root + "/notes.tmp.txt"), "remember");
    EXPECT_EQ(readFile(root + "/photos/cat.jpg"), "cat");
    // The system works on in it.
    installProfile();
}

// A root made before the marker existed holds only the system's names: it is taken, and marked.
TEST_F(RootAdoption, ARootMadeBeforeTheMarkerIsTakenAndMarked)
{
    installProfile();
    fs::remove(root + "/.netext-sim");
    expectOutput(
        bridge({"status"}),
        R"({"command":"status","ok":true,"result":{"enabled":true,"installed":true,"status":"disconnected","statusCode":1},"stage":"load-all-preferences"})",
        0);
    ASSERT_EQ(bridge({"start"}, startRequest).exitCode, 0);
    EXPECT_TRUE(fs::exists(root + "/.netext-sim"));
}

// The whole file system is somebody's folder too.
TEST_F(RootAdoption, TheFileSystemsRootIsRefused)
{
    auto env = environment();
    env["NETEXT_SIM_ROOT"] = "/";
    const std::string problem =
        ::geteuid() == 0 ? "holds files that are not the simulated system's" : "is owned by another user";
    const std::string message = "The simulated system's root / " + problem + ".";
    RunResult status = runProgram(bridgePath, {"status"}, "", env);
    expectOutput(status, refusalLine(message, "load-all-preferences"), 1);
    RunResult reset = runProgram(buildDirectory() + "/netext-sim", {"reset"}, "", env);
    EXPECT_EQ(reset.exitCode, 1);
    EXPECT_EQ(reset.err, "netext-sim: " + message + "\n");
    EXPECT_TRUE(fs::exists("/.netext-sim") == false);
    EXPECT_TRUE(fs::is_directory("/tmp"));
}

}  // namespace blackbox
