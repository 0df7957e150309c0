/*
 * Asks the system to activate an extension and waits for the verdict. activate leaves its
 * hand-over in continuation; the first final callback takes it out, clears the pending state and
 * delivers an outcome, which activate turns into a return or a throw. There is room for one
 * pending request, so activations must not overlap.
 */
#include "vpn_config/system_extension_activation.h"

#include "bridge/answer_texts.h"
#include "bridge/velmoray_network_bridge.h"
#include "platform/process.h"

namespace sysext = platform::sysext;

SystemExtensionActivation& VelmorayNetworkBridge::activation()
{
    // The request holds a plain pointer to this object as its delegate; a function static outlives
    // the activations.
    static SystemExtensionActivation shared;
    return shared;
}

platform::Task<> SystemExtensionActivation::activate(const std::string& identifier)
{
    platform::HandOver<Outcome> waiter;
    // Stored before the submit, so a callback finds the waiter however early it comes.
    continuation = waiter;
    request = sysext::Request::activationRequestForExtension(identifier);
    request->setDelegate(this);
    sysext::ExtensionManager::sharedManager().submitRequest(request);
    Outcome outcome = co_await waiter;
    if (auto* error = std::get_if<BridgeError>(&outcome)) throw *error;
    if (auto* error = std::get_if<platform::SystemError>(&outcome)) throw *error;
}

void SystemExtensionActivation::requestNeedsUserApproval(sysext::Request&)
{
    // Only informs the user: the wait goes on until one of the final callbacks arrives.
    platform::process::writeStandardError(answer_texts::message("approval-required") + "\n");
}

int SystemExtensionActivation::actionForReplacingExtension(sysext::Request&, const sysext::ExtensionProperties&,
                                                           const sysext::ExtensionProperties&)
{
    return sysext::replacementActionReplace;
}

void SystemExtensionActivation::didFinishWithResult(sysext::Request&, int result)
{
    if (!continuation) return;
    // Emptied before the waiter resumes, so a second report from the system finds nothing to resume.
    auto waiter = std::move(*continuation);
    continuation.reset();
    request.reset();
    // An activation that needs a restart first is reported as an error, since the tunnel cannot
    // use the extension yet.
    if (result == sysext::requestResultWillCompleteAfterReboot)
        waiter.deliver(BridgeError{answer_texts::message("restart-required")});
    else
        waiter.deliver(std::monostate{});
}

void SystemExtensionActivation::didFailWithError(sysext::Request&, const platform::SystemError& error)
{
    if (!continuation) return;
    auto waiter = std::move(*continuation);
    continuation.reset();
    request.reset();
    waiter.deliver(error);
}
