/*
 * Prepares each contract test and supplies the helpers that the tests share. SetUp() skips a test
 * with a known fault before it touches the system, and otherwise resets the system.
 * loadAppManager() starts the load on the main loop and waits for the answer on the test's thread.
 * The text helpers turn errors and raw bytes into strings that can be compared and read in a
 * failure message.
 */
#include "contract.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "build_settings.h"

namespace contract {

void ContractTest::SetUp()
{
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    if (auto fault = backend::knownFault(std::string(test->test_suite_name()) + "." + test->name()))
        GTEST_SKIP() << "known fault of this backend: " << *fault;
    backend::freshSystem();
}

Manager ContractTest::loadAppManager()
{
    Deliveries<Manager> loaded;
    onMainLoop([&] {
        platform::ne::TunnelProviderManager::loadAllFromPreferences([loaded](auto managers, auto error) {
            Manager found;
            if (managers && !error)
                for (const auto& manager : *managers)
                    if (!found && manager->properties().protocolConfiguration &&
                        manager->properties().protocolConfiguration->providerBundleIdentifier ==
                            build_settings::packetTunnelBundleIdentifier)
                        found = manager;
            // Delivered even when nothing was found, so that the waiting test gets an answer; a
            // null manager and no answer at all fail alike below.
            loaded.deliver(found);
        });
    });
    std::optional<Manager> found = loaded.first();
    if (!found || !*found) {
        ADD_FAILURE() << "the app's saved configuration did not load";
        return nullptr;
    }
    return *found;
}

[[noreturn]] void hung(const std::string& what)
{
    std::fprintf(stderr, "%s did not return within %lld s: the main loop is held\n", what.c_str(),
                 static_cast<long long>(hangBound.count()));
    // _exit() does not flush the standard streams, so output still in their buffers would be lost.
    std::fflush(nullptr);
    ::_exit(1);
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound)
{
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // Checked before the deadline, so the condition runs at least once, even with a bound of
        // zero, and once more after the last sleep.
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
}

std::string printable(const std::string& bytes)
{
    std::string text = "\"";
    // Read as unsigned, so that bytes from 0x80 up are not negative and print as two hex digits: a
    // newline becomes \x0a, the byte 0xff becomes \xff.
    for (unsigned char byte : bytes) {
        if (byte == '"' || byte == '\\') {
            text += '\\';
            text += static_cast<char>(byte);
        } else if (byte >= 0x20 && byte < 0x7f) {
            text += static_cast<char>(byte);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
        }
    }
    return text + "\"";
}

// The quotes keep an empty text visible: domain D, code 42 and no description give error "D" 42
// "".
std::string describe(const std::optional<platform::SystemError>& error)
{
    if (!error) return "no error";
    return "error " + printable(error->domain) + " " + std::to_string(error->code) + " " +
           printable(error->description);
}

}  // namespace contract
