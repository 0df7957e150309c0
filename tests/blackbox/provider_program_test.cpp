// The stand-in provider as a program: what it does when it is not started the way the system
// starts it.
#include "harness.h"

namespace blackbox {

// Whatever it was handed, it ends with status 1 and one line that says why, never with an abort,
// and never with the document's bytes in the line.
TEST(ProviderProgram, ABadLaunchEndsItWithOneLineOnStandardError)
{
    const std::string program = buildDirectory() + "/velmoray-packet-tunnel";
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {R"({"launch":1,"identifier":"secret-A)", ""},
        {R"([1])", "the launch document is not one the system writes"},
        {R"({"launch":"x","identifier":"secret-A","options":{}})", "the launch document is not one the system writes"},
        {R"({"launch":1,"identifier":"secret-A","options":{"runtimeConfig":"zz"}})",
         "the launch document is not one the system writes"},
        // Whole, but not handed the root the system opened.
        {R"({"launch":1,"identifier":"secret-A","options":{}})", "The simulated system's root /nowhere "},
    };
    for (const auto& [document, reason] : cases) {
        SCOPED_TRACE(document);
        RunResult result = runProgram(program, {}, document, {{"NETEXT_SIM_ROOT", "/nowhere"}}, 10s);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out, "");
        const std::string prefix = "velmoray-packet-tunnel: cannot start: ";
        EXPECT_EQ(result.err.rfind(prefix + reason, 0), 0u) << result.err;
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
        EXPECT_EQ(result.err.find("secret"), std::string::npos) << result.err;
    }
}

}  // namespace blackbox
