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

namespace platform::sysext {

struct RequestBacking {
    std::string identifier;
    RequestDelegate* delegate = nullptr;
};

namespace {

using sim::json::Value;

SystemError extensionError(std::int64_t code, const std::string& description)
{
    return {"OSSystemExtensionErrorDomain", code, description};
}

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

// Copies the extension into the system's set beside the old copy, then swaps it in, so a failed
// copy never leaves a half-installed extension.
std::string install(const std::string& root, const std::string& source, const std::string& identifier)
{
    std::string directory = sim::extensionsDirectory(root);
    sim::makeDirectories(directory, 0700);
    std::string target = directory + "/" + identifier + ".systemextension";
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
    return target;
}

void decide(const std::shared_ptr<Request>& request, const std::shared_ptr<RequestBacking>& backing)
{
    RequestDelegate* delegate = backing->delegate;
    Request& self = *request;
    const std::string& identifier = backing->identifier;
    std::string root = sim::rootPath();
    std::string policy = "complete";
    std::optional<SystemError> failure;
    bool alreadyActivated = false;
    try {
        sim::LockedRoot locked(root);
        Value& extensions = locked.section("extensions");
        extensions["requests"] = extensions.value("requests", 0) + 1;
        const Value& stored = extensions["policy"];
        if (stored.is_object()) {
            policy = stored.value("kind", std::string("complete"));
            if (policy == "fail") failure = sim::errorFrom(stored);
        }
        if (policy == "approval") extensions["pending"] = {{"identifier", identifier}, {"decision", nullptr}};
    } catch (const sim::StateUnavailable& problem) {
        failure = problem.systemError();
        policy = "fail";
    } catch (const std::exception& problem) {
        failure = extensionError(1, std::string("The system extension service failed: ") + problem.what());
        policy = "fail";
    }
    auto fail = [&](const SystemError& error) {
        onMainLoop([&] { delegate->didFailWithError(self, error); });
    };
    if (policy == "fail") return fail(*failure);

    if (policy == "approval") {
        onMainLoop([&] { delegate->requestNeedsUserApproval(self); });
        std::string decision;
        while (decision.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            try {
                sim::LockedRoot locked(root);
                Value& pending = locked.section("extensions")["pending"];
                if (!pending.is_object()) {
                    decision = "deny";
                } else if (pending["decision"].is_string()) {
                    decision = pending["decision"].get<std::string>();
                    pending = nullptr;
                }
            } catch (const std::exception&) {
            }
        }
        if (decision != "approve")
            return fail(extensionError(13, "The user did not approve the system extension."));
        policy = "complete";
    }

    try {
        sim::LockedRoot locked(root);
        const Value& activated = locked.section("extensions")["activated"];
        if (activated.is_array())
            for (const auto& extension : activated)
                if (extension.value("identifier", std::string()) == identifier) alreadyActivated = true;
    } catch (const std::exception&) {
    }
    if (alreadyActivated) {
        ExtensionProperties existing{identifier, "1"};
        ExtensionProperties replacement{identifier, "1"};
        int answer = onMainLoop([&] { return delegate->actionForReplacingExtension(self, existing, replacement); });
        try {
            sim::LockedRoot locked(root);
            Value& answers = locked.section("extensions")["replacementAnswers"];
            if (!answers.is_array()) answers = Value::array();
            answers.push_back(answer);
        } catch (const std::exception&) {
        }
        if (answer != replacementActionReplace)
            return fail(extensionError(11, "The activation request was canceled."));
    }
    if (policy == "reboot") {
        onMainLoop([&] { delegate->didFinishWithResult(self, requestResultWillCompleteAfterReboot); });
        return;
    }

    std::string source = mainBundleRoot() + "/Contents/Library/SystemExtensions/" + identifier + ".systemextension";
    try {
        if (!sim::isDirectory(source)) return fail(extensionError(4, "The system extension " + identifier +
                                                                         " was not found in the app bundle."));
        sim::LockedRoot locked(root);
        // Activation gives the app group its container, keeping whatever it already holds; made
        // first, so a failure here leaves nothing half-activated.
        sim::makeDirectories(sim::groupContainerPath(root, build_settings::appGroupIdentifier), 0700);
        std::string path = install(root, source, identifier);
        Value& activated = locked.section("extensions")["activated"];
        if (!activated.is_array()) activated = Value::array();
        Value kept = Value::array();
        for (auto& extension : activated)
            if (extension.value("identifier", std::string()) != identifier) kept.push_back(extension);
        kept.push_back({{"identifier", identifier}, {"path", path}});
        activated = std::move(kept);
        locked.commit();
    } catch (const sim::StateUnavailable& problem) {
        return fail(problem.systemError());
    } catch (const std::exception& problem) {
        return fail(extensionError(9, std::string("The system extension could not be activated: ") + problem.what()));
    } catch (const SystemError& problem) {
        return fail(extensionError(9, "The system extension could not be activated: " + problem.description));
    }
    onMainLoop([&] { delegate->didFinishWithResult(self, requestResultCompleted); });
}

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
    std::thread([request, backing = request->backing_] { decide(request, backing); }).detach();
}

}  // namespace platform::sysext
