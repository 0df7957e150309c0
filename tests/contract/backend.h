#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/system_error.h"

// What each backend's contract test program supplies: how to bring its system into the state that
// a promise is tested in, and how to see what the system did. These run on the test's thread, never
// on the main loop, and only while no call of the test is in flight.
namespace contract::backend {

// The operations that a test makes fail with an error of its own choosing.
enum class Failing { loadAll, save, reload, start, providerMessage, disconnectError, activation };

enum class ActivationPolicy { complete, approval, reboot };

// The state's lock, held by another process as a stopped command would hold it.
class LockHolder {
public:
    virtual ~LockHolder() = default;
    // True while the lock is held. It is held until release(), or at most for a while shorter than
    // the backend's own wait for the lock: a call that waited for it returns after it was let go.
    virtual bool stillHeld() = 0;
    virtual void release() = 0;
};

// Once per process, before the main loop runs, and after the tests: returns the program path the
// process is to run as (a backend may want it inside an app bundle).
std::string prepareProcess(const std::string& program);
void finishProcess();

// Before every test: nothing saved, armed, activated or asked for.
void freshSystem();

// One saved configuration of the app: a tunnel provider for the Packet Tunnel bundle identifier,
// enabled, never started.
void saveAppConfiguration();
void removeSavedConfigurations();

// From now on the operation fails with the error (a disconnect error is the last one there is).
void arm(Failing operation, const platform::SystemError& error);
// The next reads of the connection's status give these raw values, the last one repeating.
void scriptStatus(const std::vector<int>& statuses);
// Provider messages are answered with exactly these bytes, whether or not a provider runs.
void replyToProviderMessages(const std::string& bytes);
void setActivationPolicy(ActivationPolicy policy);
// The user approves the request that waits for approval.
void approvePendingActivation();

std::unique_ptr<LockHolder> holdStateLock();

// What the system was asked for, as it shows it.
int startRequests();
int stopRequests();
std::vector<std::string> providerMessages();

// True when the system lives on after the process that called it, as a system service does.
bool outlivesTheCaller();

// Why this backend is known to break the promise of the test (its full name), or none.
std::optional<std::string> knownFault(const std::string& test);

}  // namespace contract::backend
