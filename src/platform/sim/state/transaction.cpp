/*
 * Supplies what transact() needs around the work: taking the root's lock, and turning a timeout or
 * an exception into a SystemError.
 */
#include "platform/sim/state/transaction.h"

#include <new>
#include <system_error>

namespace sim {

SystemError currentFailure()
{
    try {
        // Rethrows the exception being handled so that its type picks the handler; bad_alloc must
        // be caught before std::exception, its base.
        throw;
    } catch (const SystemError& error) {
        return error;
    } catch (const std::bad_alloc&) {
        return {"NSPOSIXErrorDomain", 12, "Cannot allocate memory"};
    } catch (const std::exception& problem) {
        return stateFailure(problem.what());
    } catch (...) {
        return vpnError(5);
    }
}

std::optional<LockFile> lockRoot(const Root& root, Wait wait)
{
    return LockFile::acquire(root.fd(), names::lock,
                             wait == Wait::tryOnly ? std::chrono::milliseconds(0) : LockFile::defaultBound,
                             root.shown());
}

SystemError lockedFailure(const Root& root)
{
    return stateFailure(LockFile::busyText(root.shown(names::lock), LockFile::defaultBound));
}

}  // namespace sim
