// The fake backend under the contract. Its system is memory that the main loop owns, so every step
// here runs there; it has no lock for another process to hold, and lives and dies with the test.
#include <algorithm>

#include "backend.h"
#include "build_settings.h"
#include "fake_platform/fake_extension_service.h"
#include "fake_platform/fake_tunnel.h"
#include "main_loop_calls.h"

namespace contract::backend {

namespace {

// Only the main loop touches it; a test's tunnel outlives every manager made of it.
fake::Tunnel& tunnel()
{
    // Made once and never deleted. freshSystem() assigns a new value into the same object, so its
    // address stays the same for the whole run.
    static auto* current = new fake::Tunnel;
    return *current;
}

// With no lock there is nothing to wait for, so stillHeld() stays true, even after release(), and
// the tests' check that a call did not wait for the lock holds here without a real lock.
class NoLock final : public LockHolder {
public:
    bool stillHeld() override { return true; }
    void release() override {}
};

}  // namespace

std::string prepareProcess(const std::string& program) { return program; }

void finishProcess() {}

void freshSystem()
{
    onMainLoop([] {
        tunnel() = fake::Tunnel{};
        fake::preferences() = fake::Preferences{};
        fake::extensionService() = fake::ExtensionService{};
    });
}

void saveAppConfiguration()
{
    onMainLoop([] {
        platform::ne::VpnProtocol protocol;
        // loadAppManager() picks the manager by this identifier; with another one it would find
        // nothing.
        protocol.providerBundleIdentifier = build_settings::packetTunnelBundleIdentifier;
        protocol.serverAddress = build_settings::displayName;
        auto manager = fake::makeManager(tunnel(), protocol);
        manager->properties().localizedDescription = build_settings::displayName;
        manager->properties().enabled = true;
        // Replaces whatever list was there, so this manager is the only saved one.
        fake::preferences().managers.emplace({manager});
    });
}

void removeSavedConfigurations()
{
    onMainLoop([] {
        tunnel().inStore = false;
        // Leaves a list that is present but empty, which is not the same as having no list.
        fake::preferences().managers.emplace();
    });
}

// Each operation has its own place for an error, so arming one leaves the others as they were.
void arm(Failing operation, const platform::SystemError& error)
{
    onMainLoop([&] {
        switch (operation) {
        case Failing::loadAll:
            fake::preferences().error = error;
            break;
        case Failing::save:
            fake::preferences().saveError = error;
            break;
        case Failing::reload:
            fake::preferences().reloadError = error;
            break;
        case Failing::start:
            tunnel().startError = error;
            break;
        case Failing::providerMessage:
            tunnel().sendError = error;
            break;
        case Failing::disconnectError:
            tunnel().lastDisconnectError = error;
            break;
        case Failing::activation:
            // An activation fails through its policy as well as its error, so a later
            // setActivationPolicy() would undo the failure.
            fake::extensionService().policy = fake::ExtensionService::Policy::fail;
            fake::extensionService().failure = error;
            break;
        }
    });
}

void scriptStatus(const std::vector<int>& statuses)
{
    onMainLoop([&] {
        // Reads are counted from 1 and the list must not be empty. With {2, 3}, read 1 gives 2,
        // read 2 gives 3, and read 3 is capped to the list's size of 2 and gives 3 again. The list
        // is captured by value because the function is called after this one has returned.
        tunnel().status = [statuses](int read) {
            return statuses[std::min(static_cast<size_t>(read), statuses.size()) - 1];
        };
    });
}

void replyToProviderMessages(const std::string& bytes)
{
    onMainLoop([&] {
        tunnel().replyAfter = std::chrono::nanoseconds(0);
        tunnel().reply = bytes;
    });
}

void setActivationPolicy(ActivationPolicy policy)
{
    using Policy = fake::ExtensionService::Policy;
    onMainLoop([&] {
        // A policy that is neither complete nor approval is taken as reboot; failing can be chosen
        // only through arm().
        fake::extensionService().policy = policy == ActivationPolicy::complete   ? Policy::complete
                                          : policy == ActivationPolicy::approval ? Policy::approval
                                                                                 : Policy::reboot;
    });
}

void approvePendingActivation() { fake::approvePendingRequest(); }

std::unique_ptr<LockHolder> holdStateLock() { return std::make_unique<NoLock>(); }

int startRequests()
{
    return onMainLoop([] { return tunnel().starts; });
}

int stopRequests()
{
    return onMainLoop([] { return tunnel().stops; });
}

std::vector<std::string> providerMessages()
{
    // The lambda returns a copy made on the main loop, so the test's thread never reads the list
    // while the loop may be changing it.
    return onMainLoop([] { return tunnel().sentMessages; });
}

// Makes the tests of requests that outlive their caller skip themselves, since a caller process
// would have a fake system of its own.
bool outlivesTheCaller() { return false; }

// No known faults, so ContractTest::SetUp() skips nothing on this backend.
std::optional<std::string> knownFault(const std::string&) { return std::nullopt; }

}  // namespace contract::backend
