// The extension service of system_extensions.h for tests that never activate an extension: the
// system refuses every request, on the main loop.

#include "platform/async_runtime.h"
#include "platform/system_extensions.h"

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
    MainLoop::shared().post([request] {
        if (RequestDelegate* delegate = request->backing_->delegate)
            delegate->didFailWithError(*request, SystemError{"OSSystemExtensionErrorDomain", 1,
                                                             "The test backend activates no extension."});
    });
}

}  // namespace platform::sysext
