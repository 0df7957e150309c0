#include "platform/system_extensions.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <system_error>
#include <thread>

#include "build_settings.h"
#include "platform/async_runtime.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sim/directory_tree.h"
#include "platform/sim/sim_root.h"
#include "platform/sim/sim_state.h"
#include "platform/sim/state_unavailable.h"
#include "platform/sim/system_thread.h"
#include "platform/utf8.h"

namespace platform::sysext {

struct RequestBacking {
    std::string identifier;
    RequestDelegate* delegate = nullptr;
};

namespace {

using sim::extensionError;

// Runs the delegate call on the main loop and waits here, off the main thread, for its answer.
template <class Call>
auto onMainLoop(Call call) -> decltype(call())
{
    using Result = decltype(call());
    auto promise = std::make_shared<std::promise<Result>>();
    auto answer = promise->get_future();
    MainLoop::shared().post([promise, call]() mutable {
        if constexpr (std::is_void_v<Result>) {
            call();
            promise->set_value();
        } else {
            promise->set_value(call());
        }
    });
    return answer.get();
}

// The app bundle of the running program: the path it was started by, three components up.
std::string mainBundleRoot()
{
    const auto& arguments = process::arguments();
    std::string path = files::absoluteResolvedPath(arguments.empty() ? "" : arguments[0]);
    for (int i = 0; i < 3; ++i) path = files::deletingLastPathComponent(path);
    return path;
}

std::string describe(const std::exception& problem) { return utf8::decodeLossy(problem.what()); }

// Copies the extension into the system's set beside the old copy, then swaps it in, so a failed
// copy never leaves a half-installed extension. Returns the copy's path relative to the root.
std::string install(const std::string& root, const std::string& source, const std::string& identifier)
{
    std::string directory = sim::extensionsDirectory(root);
    sim::makeDirectories(directory, 0700);
    std::string relative = directory.substr(root.size() + 1) + "/" + identifier + ".systemextension";
    std::string target = root + "/" + relative;
    std::string staging = target + ".new";
    std::string retired = target + ".old";
    sim::removeTree(staging);
    sim::removeTree(retired);
    sim::copyTree(source, staging);
    if (::rename(target.c_str(), retired.c_str()) != 0 && errno != ENOENT)
        throw std::system_error(errno, std::generic_category(), "cannot move aside " + sim::displayPath(target));
    if (::rename(staging.c_str(), target.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot move " + sim::displayPath(staging) + " into place");
    sim::removeTree(retired);
    return relative;
}

// One activation request, from its submission to its one final callback.
class Activation {
public:
    Activation(std::shared_ptr<Request> request, std::shared_ptr<RequestBacking> backing)
        : request_(std::move(request)), backing_(std::move(backing)), identifier_(backing_->identifier),
          root_(sim::rootPath())
    {
    }

    void run()
    {
        std::optional<sim::ActivationPolicy> policy = begin();
        if (!policy) return;
        if (policy->kind == sim::PolicyKind::fail) return fail(policy->failure);
        if (policy->kind == sim::PolicyKind::approval && !approved())
            return fail(extensionError(13, "The user did not approve the system extension."));
        if (alreadyActivated() && !replacementConfirmed())
            return fail(extensionError(11, "The activation request was canceled."));
        if (policy->kind == sim::PolicyKind::reboot) return finish(requestResultWillCompleteAfterReboot);
        if (activate()) finish(requestResultCompleted);
    }

private:
    void fail(const SystemError& error)
    {
        onMainLoop([&] { backing_->delegate->didFailWithError(*request_, error); });
    }
    void finish(int result)
    {
        onMainLoop([&] { backing_->delegate->didFinishWithResult(*request_, result); });
    }

    // Counts the request and takes the policy; none when the service failed, which it reported.
    std::optional<sim::ActivationPolicy> begin()
    {
        try {
            sim::LockedRoot locked(root_);
            sim::ActivationPolicy policy = locked.extensions().beginRequest(identifier_);
            locked.commit();
            return policy;
        } catch (const sim::StateUnavailable& problem) {
            fail(problem.systemError());
            return std::nullopt;
        } catch (const std::exception& problem) {
            fail(extensionError(1, "The system extension service failed: " + describe(problem)));
            return std::nullopt;
        }
    }

    bool approved()
    {
        onMainLoop([&] { backing_->delegate->requestNeedsUserApproval(*request_); });
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            try {
                sim::LockedRoot locked(root_);
                if (auto decision = locked.extensions().takeDecision()) {
                    locked.commit();
                    return *decision == sim::Decision::approve;
                }
            } catch (const std::exception&) {
            }
        }
    }

    bool alreadyActivated()
    {
        return sim::readRecord<sim::ExtensionService>(root_).find(identifier_) != nullptr;
    }

    bool replacementConfirmed()
    {
        ExtensionProperties existing{identifier_};
        ExtensionProperties replacement{identifier_};
        int answer = onMainLoop(
            [&] { return backing_->delegate->actionForReplacingExtension(*request_, existing, replacement); });
        try {
            sim::LockedRoot locked(root_);
            locked.extensions().recordReplacementAnswer(answer);
            locked.commit();
        } catch (const std::exception&) {
        }
        return answer == replacementActionReplace;
    }

    // Copies the extension in from the app bundle; false when that failed, which it reported.
    bool activate()
    {
        std::string source =
            mainBundleRoot() + "/Contents/Library/SystemExtensions/" + identifier_ + ".systemextension";
        try {
            if (!sim::isDirectory(source)) {
                fail(extensionError(4, "The system extension " + identifier_ + " was not found in the app bundle."));
                return false;
            }
            sim::LockedRoot locked(root_);
            // Activation gives the app group its container, keeping whatever it already holds; made
            // first, so a failure here leaves nothing half-activated.
            sim::makeDirectories(sim::groupContainerPath(root_, build_settings::appGroupIdentifier), 0700);
            locked.extensions().activate(identifier_, install(root_, source, identifier_));
            locked.commit();
            return true;
        } catch (const sim::StateUnavailable& problem) {
            fail(problem.systemError());
            return false;
        } catch (const std::exception& problem) {
            fail(extensionError(9, "The system extension could not be activated: " + describe(problem)));
            return false;
        } catch (const SystemError& problem) {
            fail(extensionError(9, "The system extension could not be activated: " + problem.description));
            return false;
        }
    }

    std::shared_ptr<Request> request_;
    std::shared_ptr<RequestBacking> backing_;
    const std::string identifier_;
    const std::string root_;
};

}  // namespace

Request::Request(std::shared_ptr<RequestBacking> backing) : backing_(std::move(backing)) {}

std::shared_ptr<Request> Request::activationRequestForExtension(const std::string& identifier)
{
    auto backing = std::make_shared<RequestBacking>();
    backing->identifier = identifier;
    return std::make_shared<Request>(backing);
}

void Request::setDelegate(RequestDelegate* delegate) { backing_->delegate = delegate; }

ExtensionManager& ExtensionManager::sharedManager()
{
    static ExtensionManager manager;
    return manager;
}

void ExtensionManager::submitRequest(const std::shared_ptr<Request>& request)
{
    sim::onSystemThread([request, backing = request->backing_] { Activation(request, backing).run(); });
}

}  // namespace platform::sysext
