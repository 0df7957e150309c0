/*
 * Declares the interface for activating a system extension: a Request is made from an identifier,
 * given a delegate and submitted through the shared manager, and the delegate's callbacks carry
 * questions and the outcome back.
 */
#pragma once

#include <memory>
#include <string>

#include "platform/system_error.h"

namespace platform::sysext {

inline constexpr int replacementActionReplace = 1;
inline constexpr int requestResultCompleted = 0;
inline constexpr int requestResultWillCompleteAfterReboot = 1;

class Request;

struct ExtensionProperties {
    std::string bundleIdentifier;
};

// Receives the callbacks of a request, on the main loop.
class RequestDelegate {
public:
    virtual ~RequestDelegate() = default;
    virtual void requestNeedsUserApproval(Request& request) = 0;
    // The returned int is the answer to the request; replacementActionReplace is the value
    // declared here for it.
    virtual int actionForReplacingExtension(Request& request, const ExtensionProperties& existing,
                                            const ExtensionProperties& replacement) = 0;
    virtual void didFinishWithResult(Request& request, int result) = 0;
    virtual void didFailWithError(Request& request, const SystemError& error) = 0;
};

// Left incomplete here: shared_ptr fixes its deleter when it is created, so Request can hold and
// destroy one without the definition.
struct RequestBacking;

class Request {
public:
    // An activation request whose callbacks arrive on the main loop.
    static std::shared_ptr<Request> activationRequestForExtension(const std::string& identifier);

    void setDelegate(RequestDelegate* delegate);

    explicit Request(std::shared_ptr<RequestBacking> backing);

private:
    // backing_ has no accessor, so friendship is the manager's way to it.
    friend class ExtensionManager;
    std::shared_ptr<RequestBacking> backing_;
};

class ExtensionManager {
public:
    static ExtensionManager& sharedManager();
    void submitRequest(const std::shared_ptr<Request>& request);
};

}  // namespace platform::sysext
