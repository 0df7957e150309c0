#include "platform/system_extensions.h"

#include <chrono>
#include <future>
#include <thread>

#include "platform/async_runtime.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/sim/code_signature.h"
#include "platform/sim/extension_activation.h"
#include "platform/sim/extension_copy.h"
#include "platform/sim/host/directory_tree.h"
#include "platform/sim/host/system_thread.h"
#include "platform/sim/state/transaction.h"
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

std::string describe(const std::exception& problem) { return utf8::decodeLossy(problem.what()); }

// What the system's one transaction decided for a request.
struct Step {
    enum Kind { failed, finished, waiting } kind = failed;
    SystemError error;
    int result = requestResultCompleted;
};

Step failure(SystemError error) { return {Step::failed, std::move(error), 0}; }

// One activation request, from its submission to its one final callback.
class Activation {
public:
    Activation(std::shared_ptr<Request> request, std::shared_ptr<RequestBacking> backing)
        : request_(std::move(request)), backing_(std::move(backing)), identifier_(backing_->identifier),
          token_(sim::newRequestToken())
    {
    }

    void run()
    {
        try {
            root_ = sim::ensuredRoot();
        } catch (...) {
            return fail(sim::currentFailure());
        }
        Step step = decide(replacementAnswer());
        switch (step.kind) {
        case Step::failed:
            return fail(step.error);
        case Step::finished:
            return finish(step.result);
        case Step::waiting:
            return awaitUser();
        }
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

    // The app's answer when the extension is already activated and the request could replace it.
    std::optional<int> replacementAnswer()
    {
        sim::ExtensionService service = sim::readRecord<sim::ExtensionService>(*root_);
        if (service.policy.kind == sim::PolicyKind::fail || !service.find(identifier_)) return std::nullopt;
        ExtensionProperties existing{identifier_};
        ExtensionProperties replacement{identifier_};
        return onMainLoop(
            [&] { return backing_->delegate->actionForReplacingExtension(*request_, existing, replacement); });
    }

    // Counts the request, supersedes the one it replaces and goes as far as the policy allows, all
    // under one lock, so concurrent requests are ordered.
    Step decide(std::optional<int> answer)
    {
        std::optional<Step> decided;
        auto done = sim::transact(*root_, sim::Wait::bounded, [&](sim::State& state) {
            sim::ExtensionService& service = state.extensions();
            sim::sweepExtensionCopies(*root_, service.pending ? service.pending->token : "");
            const sim::ActivationPolicy policy = service.policy;
            service.beginRequest(identifier_);
            if (answer) service.recordReplacementAnswer(*answer);
            decided = proceed(state, policy, answer);
            try {
                state.commit();
            } catch (...) {
                // The first failure is the one to report.
                if (decided->kind != Step::failed) throw;
            }
            // A superseded request's copy; if it stays, the next sweep takes it.
            try {
                sim::sweepExtensionCopies(*root_, service.pending ? service.pending->token : "");
            } catch (const std::system_error&) {
                return *decided;
            }
            return *decided;
        });
        if (done.ok()) return done.value();
        // The first failure is the one to report.
        if (decided && decided->kind == Step::failed) return *decided;
        return failure(done.error());
    }

    Step proceed(sim::State& state, const sim::ActivationPolicy& policy, std::optional<int> answer)
    {
        if (policy.kind == sim::PolicyKind::fail) return failure(policy.failure);
        if (answer && *answer != replacementActionReplace)
            return failure(extensionError(11, "The activation request was canceled."));
        if (policy.kind == sim::PolicyKind::reboot) return {Step::finished, {}, requestResultWillCompleteAfterReboot};
        // From the app bundle the running program was started in, as the bundle check found it, and
        // only when nobody but the caller or root could have changed it: before anything is staged.
        std::string path;
        sim::Descriptor source;
        std::string staged = sim::stagedCopyName(token_);
        try {
            source = sim::openSignedExtension(files::bundleRootOf(process::programPath()), identifier_, path);
            sim::checkSignedTree(source.get(), path);
            // Checked again as it is read, so that nothing swapped in since is copied.
            sim::stageCopy(*root_, source.get(), path, staged, sim::checkSigned);
            if (policy.kind == sim::PolicyKind::approval) {
                state.extensions().wait(identifier_, token_);
                return {Step::waiting, {}, 0};
            }
            sim::activateStagedCopy(state, identifier_, staged);
            return {Step::finished, {}, requestResultCompleted};
        } catch (const SystemError& refused) {
            return failure(refused);
        } catch (const std::exception& problem) {
            return failure(extensionError(9, "The system extension could not be activated: " + describe(problem)));
        }
    }

    // The user decides through netext-sim, which also activates the copy; this process only learns
    // how its request ended, by reading the state, so it needs no lock while it waits.
    void awaitUser()
    {
        onMainLoop([&] { backing_->delegate->requestNeedsUserApproval(*request_); });
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const auto service = sim::readRecord<sim::ExtensionService>(*root_);
            auto outcome = service.outcomeOf(token_);
            if (!outcome) continue;
            switch (*outcome) {
            case sim::RequestOutcome::approved:
                return finish(requestResultCompleted);
            case sim::RequestOutcome::denied:
                return fail(extensionError(13, "The user did not approve the system extension."));
            case sim::RequestOutcome::superseded:
                return fail(extensionError(12, "The activation request was superseded by a newer request."));
            case sim::RequestOutcome::cancelled:
                return fail(extensionError(11, "The activation request was canceled."));
            case sim::RequestOutcome::refused:
                return fail(service.errorOf(token_).value_or(extensionError(8, "Code signature invalid.")));
            }
        }
    }

    std::shared_ptr<Request> request_;
    std::shared_ptr<RequestBacking> backing_;
    const std::string identifier_;
    std::optional<sim::Root> root_;
    const std::string token_;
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
