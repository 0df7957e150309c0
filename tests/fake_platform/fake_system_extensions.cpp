// The extension service of system_extensions.h, on the main loop: the system refuses every request,
// or activates every one when a test says so.

#include "fake_platform/fake_tunnel.h"
#include "platform/async_runtime.h"
#include "platform/system_extensions.h"

namespace {

bool& activationsSucceed()
{
    static bool succeed = false;
    return succeed;
}

}  // namespace

void fake::setActivationsSucceed(bool succeed) { activationsSucceed() = succeed; }

namespace platform::sysext {

struct RequestBacking {
    RequestDelegate* delegate = nullptr;
};

Request::Request(std::shared_ptr<RequestBacking> backing) : backing_(std::move(backing)) {}

std::shared_ptr<Request> Request::activationRequestForExtension(const std::string&)
{
    return std::make_shared<Request>(std::make_shared<RequestBacking>());
}

void Request::setDelegate(RequestDelegate* delegate) { backing_->delegate = delegate; }

ExtensionManager& ExtensionManager::sharedManager()
{
    static ExtensionManager manager;
    return manager;
}

void ExtensionManager::submitRequest(const std::shared_ptr<Request>& request)
{
    MainLoop::shared().post([request, succeed = activationsSucceed()] {
        RequestDelegate* delegate = request->backing_->delegate;
        if (!delegate) return;
        if (succeed)
            delegate->didFinishWithResult(*request, requestResultCompleted);
        else
            delegate->didFailWithError(*request, SystemError{"OSSystemExtensionErrorDomain", 1,
                                                             "The test backend activates no extension."});
    });
}

}  // namespace platform::sysext
