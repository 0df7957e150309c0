/*
 * Appends the exception's message, after a space, to the text of NEVPNErrorDomain 5.
 */
#include "platform/sim/state/state_unavailable.h"

#include "platform/sim/state/sim_state.h"

namespace sim {

platform::SystemError StateUnavailable::systemError() const
{
    platform::SystemError error = vpnError(5);
    error.description += std::string(" ") + what();
    return error;
}

}  // namespace sim
