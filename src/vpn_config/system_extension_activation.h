#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "bridge/bridge_error.h"
#include "platform/async_runtime.h"
#include "platform/system_extensions.h"

// The delegate of the system extension request: it submits the request, answers the system's
// callbacks (which arrive on the main loop) and hands the outcome to the waiting command.
class SystemExtensionActivation : public platform::sysext::RequestDelegate {
public:
    using Outcome = std::variant<std::monostate, BridgeError, platform::SystemError>;

    SystemExtensionActivation() = default;

    // Waits, without a time limit, until the system has decided on the request.
    platform::Task<> activate(const std::string& identifier);

    void requestNeedsUserApproval(platform::sysext::Request& request) override;
    int actionForReplacingExtension(platform::sysext::Request& request,
                                    const platform::sysext::ExtensionProperties& existing,
                                    const platform::sysext::ExtensionProperties& replacement) override;
    void didFinishWithResult(platform::sysext::Request& request, int result) override;
    void didFailWithError(platform::sysext::Request& request, const platform::SystemError& error) override;

private:
    // Empty whenever no activation is pending.
    std::optional<platform::HandOver<Outcome>> continuation;
    std::shared_ptr<platform::sysext::Request> request;
};
