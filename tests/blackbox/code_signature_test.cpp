// The system runs an extension only when its code could not have been changed by anyone but the
// caller or root, as a signature check would: the app bundle, every directory above it and
// everything inside the extension.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "build_settings.h"
#include "harness.h"

namespace blackbox {

namespace {

namespace fs = std::filesystem;

// An account no test machine uses, to stand for another local user.
constexpr uid_t otherUser = 54321;

const std::string extensionIdentifier = build_settings::packetTunnelBundleIdentifier;
const std::string installed =
    R"({"command":"install-profile","ok":true,"result":{"enabled":true,"installed":true,"status":"disconnected","statusCode":1},"stage":"reload-preferences"})";

std::string refusedLine(const std::string& path, const std::string& problem)
{
    return json::write(json::Value{{"error", "Code signature invalid: " + path + " " + problem + "."},
                                   {"errorCode", 8},
                                   {"errorDomain", "OSSystemExtensionErrorDomain"},
                                   {"ok", false},
                                   {"stage", "activate-system-extension"}});
}

}  // namespace

class CodeSignature : public SimulatedSystem {
protected:
    std::string app() const { return fs::path(bridgePath).parent_path().parent_path().parent_path().string(); }
    std::string bundledExtension() const
    {
        return app() + "/Contents/Library/SystemExtensions/" + extensionIdentifier + ".systemextension";
    }
    // Nothing activated, nothing waiting and nothing staged.
    void expectNothingActivated()
    {
        json::Value extension = simJson({"extension"});
        EXPECT_EQ(extension["activated"], json::Value::array());
        EXPECT_TRUE(extension["pending"].is_null());
        if (fs::exists(root + "/system-extensions")) {
            EXPECT_TRUE(fs::is_empty(root + "/system-extensions"));
        }
        EXPECT_EQ(simJson({"profiles"}), json::Value::array());
    }
};

// A change to the bundle as the caller could make it by mistake, or another user on purpose.
struct Tampering {
    const char* name;
    // Changes the bundle; returns the bridge to run (the moved one, or the bundle's own).
    std::function<std::string(const std::string& temporary)> change;
    // The path refused, relative to the test's directory, and why.
    std::string path;
    std::string problem;
};

void PrintTo(const Tampering& tampering, std::ostream* out) { *out << tampering.name; }

class CodeSignatureRefusal : public CodeSignature, public ::testing::WithParamInterface<Tampering> {};

TEST_P(CodeSignatureRefusal, RefusesBeforeAnythingIsStagedAndActivatesNothing)
{
    const Tampering& tampering = GetParam();
    const std::string program = tampering.change(temporary);
    for (const char* policy : {"complete", "approval"}) {
        SCOPED_TRACE(policy);
        simJson({"reset"});
        simJson({"extension", "policy", policy});
        RunResult result = bridgeAt(program, {"install-profile"}, "{}");
        // Refused at once: no approval is asked for.
        expectOutput(result, refusedLine(temporary + tampering.path, tampering.problem), 1);
        expectNothingActivated();
        EXPECT_EQ(simJson({"extension"})["requests"], 1);
    }
    // With nothing activated, a start has nothing to run.
    RunResult started = bridgeAt(program, {"start"}, R"({"runtimeConfig":{"server":"vpn.example"}})");
    EXPECT_EQ(started.exitCode, 1);
    EXPECT_FALSE(simJson({"provider"})["running"].get<bool>());
}

namespace {

std::string moveBundleInto(const std::string& temporary, mode_t mode, uid_t owner = 0)
{
    const std::string moved = temporary + "/moved";
    fs::create_directories(moved);
    ::chmod(moved.c_str(), mode);
    ::chown(moved.c_str(), owner, owner);
    fs::rename(temporary + "/bundle", moved + "/bundle");
    return moved + "/bundle/Velmoray Network.app/Contents/MacOS/VelmorayNetworkBridge";
}

// A change inside the bundle at its place; the bridge stays where it is.
std::function<std::string(const std::string&)> inside(const std::string& relative,
                                                      std::function<void(const std::string& path)> change)
{
    return [relative, change](const std::string& temporary) {
        const std::string bundle = temporary + "/bundle/Velmoray Network.app";
        change(bundle + relative);
        return bundle + "/Contents/MacOS/VelmorayNetworkBridge";
    };
}

const std::string extensionDirectory = "/Contents/Library/SystemExtensions/" + extensionIdentifier + ".systemextension";
const std::string providerProgram = extensionDirectory + "/Contents/MacOS/" + extensionIdentifier;

auto chmodded(mode_t mode)
{
    return [mode](const std::string& path) { ASSERT_EQ(::chmod(path.c_str(), mode), 0); };
}
auto chowned()
{
    return [](const std::string& path) { ASSERT_EQ(::lchown(path.c_str(), otherUser, otherUser), 0); };
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Bundles, CodeSignatureRefusal,
    ::testing::Values(Tampering{"MovedIntoADirectoryAnyoneCanWrite",
                                [](const std::string& temporary) { return moveBundleInto(temporary, 0777); }, "/moved",
                                "is writable by group or others"},
                      Tampering{"MovedIntoAnotherUsersDirectory",
                                [](const std::string& temporary) { return moveBundleInto(temporary, 0755, otherUser); },
                                "/moved", "is owned by another user"},
                      Tampering{"AppOfAnotherUser", inside("", chowned()), "/bundle/Velmoray Network.app",
                                "is owned by another user"},
                      Tampering{"DirectoryOnTheWayAnyoneCanWrite", inside("/Contents/Library", chmodded(0777)),
                                "/bundle/Velmoray Network.app/Contents/Library", "is writable by group or others"},
                      Tampering{"ExtensionDirectoryAnyoneCanWrite", inside(extensionDirectory, chmodded(0777)),
                                "/bundle/Velmoray Network.app" + extensionDirectory, "is writable by group or others"},
                      Tampering{"ProgramWritableByGroup", inside(providerProgram, chmodded(0775)),
                                "/bundle/Velmoray Network.app" + providerProgram, "is writable by group or others"},
                      Tampering{"ProgramOfAnotherUser", inside(providerProgram, chowned()),
                                "/bundle/Velmoray Network.app" + providerProgram, "is owned by another user"},
                      Tampering{"FileOfAnotherUserBesideIt",
                                inside(extensionDirectory + "/Contents/Info.plist",
                                       [](const std::string& path) {
                                           std::ofstream(path) << "<plist/>";
                                           ASSERT_EQ(::chown(path.c_str(), otherUser, otherUser), 0);
                                       }),
                                "/bundle/Velmoray Network.app" + extensionDirectory + "/Contents/Info.plist",
                                "is owned by another user"},
                      Tampering{"LinkInsideTheExtension",
                                inside(extensionDirectory + "/Contents/Current",
                                       [](const std::string& path) {
                                           ASSERT_EQ(::symlink(("MacOS/" + extensionIdentifier).c_str(), path.c_str()),
                                                     0);
                                       }),
                                "/bundle/Velmoray Network.app" + extensionDirectory + "/Contents/Current",
                                "is a symbolic link"},
                      Tampering{"ExtensionIsALink",
                                inside(extensionDirectory,
                                       [](const std::string& path) {
                                           fs::rename(path, path + ".real");
                                           fs::create_directory_symlink(path + ".real", path);
                                       }),
                                "/bundle/Velmoray Network.app" + extensionDirectory, "is a symbolic link"}),
    [](const auto& info) { return std::string(info.param.name); });

// What only the caller or root can change passes: a sticky directory of root's above the bundle
// (as /tmp), a sticky directory of the caller's inside the extension, and read-only files.
TEST_F(CodeSignature, WhatOnlyTheCallerOrRootCanChangeIsRun)
{
    const std::string shared = temporary + "/shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    fs::rename(temporary + "/bundle", shared + "/bundle");
    const std::string bundle = shared + "/bundle/Velmoray Network.app";
    ASSERT_EQ(::chmod((bundle + extensionDirectory + "/Contents").c_str(), 01777), 0);
    ASSERT_EQ(::chmod((bundle + providerProgram).c_str(), 0500), 0);
    expectOutput(bridgeAt(bundle + "/Contents/MacOS/VelmorayNetworkBridge", {"install-profile"}, "{}"), installed, 0);
    json::Value extension = simJson({"extension"});
    ASSERT_EQ(extension["activated"].size(), 1u);
    RunResult started = bridgeAt(bundle + "/Contents/MacOS/VelmorayNetworkBridge", {"start"},
                                 R"({"runtimeConfig":{"server":"vpn.example"}})");
    EXPECT_EQ(parseOneLine(started.out)["result"]["status"], "connected") << started.out;
}

// The copy that waited for the user is checked again when it is approved: one that changed is
// refused, its request ends with the refusal and nothing is activated.
TEST_F(CodeSignature, ApprovalChecksTheWaitingCopy)
{
    simJson({"extension", "policy", "approval"});
    auto install = std::async(std::launch::async, [this] { return bridge({"install-profile"}, "{}", 30s); });
    bool waiting = false;
    for (int attempt = 0; attempt < 200 && !waiting; ++attempt) {
        waiting = !simJson({"extension"})["pending"].is_null();
        if (!waiting) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(waiting);
    std::string staged;
    for (const auto& entry : fs::directory_iterator(root + "/system-extensions"))
        if (entry.path().filename().string().rfind(".staged-", 0) == 0) staged = entry.path().string();
    ASSERT_FALSE(staged.empty());
    const std::string program = staged + "/Contents/MacOS/" + extensionIdentifier;
    ASSERT_EQ(::chmod(program.c_str(), 0777), 0);

    RunResult approved = sim({"extension", "approve"});
    EXPECT_EQ(approved.exitCode, 1);
    EXPECT_EQ(approved.out, "");
    EXPECT_EQ(approved.err, "netext-sim: Code signature invalid: " + program + " is writable by group or others.\n");
    RunResult answer = install.get();
    EXPECT_EQ(answer.out, refusedLine(program, "is writable by group or others") + "\n");
    EXPECT_EQ(answer.err, "system-extension.approval-required\n");
    EXPECT_FALSE(fs::exists(staged));
    expectNothingActivated();
    // A later request, from the unchanged bundle, activates it.
    simJson({"extension", "policy", "complete"});
    installProfile();
    EXPECT_EQ(simJson({"extension"})["activated"].size(), 1u);
}

}  // namespace blackbox
