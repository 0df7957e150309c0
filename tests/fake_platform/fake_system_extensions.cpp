// The extension service of system_extensions.h, in memory, as fake::ExtensionService says; it
// refuses every request unless a test sets another policy.

#include <utility>

#include "fake_platform/fake_extension_service.h"
#include "platform/async_runtime.h"
#include "platform/system_extensions.h"

namespace platform::sysext {

// Shared by the request and the work queued for it. The delegate is not owned, so it must live, or
// be cleared with setDelegate, until the last callback.
struct RequestBacking {
    std::string identifier;
    RequestDelegate* delegate = nullptr;
};

namespace {

struct Pending {
    std::shared_ptr<Request> request;
    std::shared_ptr<RequestBacking> backing;
};

// One slot only: a second request that needs approval replaces the first, which then never
// completes. Holding the request here keeps it alive while it waits.
Pending& pending()
{
    static Pending waiting;
    return waiting;
}

void finish(const std::shared_ptr<Request>& request, RequestBacking& backing, int result)
{
    // Recorded before the delegate hears of it, so a request submitted from the callback already
    // counts as a replacement. A reboot result does not pass through here and records nothing.
    fake::extensionService().activated.insert(backing.identifier);
    backing.delegate->didFinishWithResult(*request, result);
}

}  // namespace

Request::Request(std::shared_ptr<RequestBacking> backing) : backing_(std::move(backing)) {}

std::shared_ptr<Request> Request::activationRequestForExtension(const std::string& identifier)
{
    auto backing = std::make_shared<RequestBacking>();
    backing->identifier = identifier;
    return std::make_shared<Request>(std::move(backing));
}

void Request::setDelegate(RequestDelegate* delegate) { backing_->delegate = delegate; }

ExtensionManager& ExtensionManager::sharedManager()
{
    static ExtensionManager manager;
    return manager;
}

void ExtensionManager::submitRequest(const std::shared_ptr<Request>& request)
{
    // The delegate and the policy are read when the loop runs this, not at submission, so a change
    // made in between counts. Without a delegate the request is dropped silently.
    MainLoop::shared().post([request, backing = request->backing_] {
        RequestDelegate* delegate = backing->delegate;
        if (!delegate) return;
        const fake::ExtensionService& service = fake::extensionService();
        using Policy = fake::ExtensionService::Policy;
        if (service.policy == Policy::fail) return delegate->didFailWithError(*request, service.failure);
        if (service.activated.contains(backing->identifier)) {
            // The same properties stand for the old and the new extension. Any answer but replace
            // ends the request with code 11, whether the policy is complete, approval or reboot.
            ExtensionProperties existing{backing->identifier};
            if (delegate->actionForReplacingExtension(*request, existing, existing) != replacementActionReplace)
                return delegate->didFailWithError(*request, SystemError{"OSSystemExtensionErrorDomain", 11,
                                                                        "The activation request was canceled."});
        }
        switch (service.policy) {
        case Policy::reboot:
            return delegate->didFinishWithResult(*request, requestResultWillCompleteAfterReboot);
        case Policy::approval:
            pending() = {request, backing};
            return delegate->requestNeedsUserApproval(*request);
        default:
            return finish(request, *backing, requestResultCompleted);
        }
    });
}

}  // namespace platform::sysext

namespace fake {

ExtensionService& extensionService()
{
    static ExtensionService service;
    return service;
}

void approvePendingRequest()
{
    platform::MainLoop::shared().post([] {
        // The slot is emptied before the callback, so a second approval finds nothing to finish.
        // The delegate is checked again because it may have been cleared during the wait.
        auto waiting = std::exchange(platform::sysext::pending(), {});
        if (waiting.request && waiting.backing->delegate)
            platform::sysext::finish(waiting.request, *waiting.backing, platform::sysext::requestResultCompleted);
    });
}

}  // namespace fake
