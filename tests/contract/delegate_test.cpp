// The delegate of an activation request is called on the main loop, never inside the submission,
// with exactly the callbacks of how the system decided, the error of a failure unchanged.
#include <mutex>

#include "build_settings.h"
#include "contract.h"
#include "platform/system_extensions.h"

namespace contract {

namespace {

namespace sysext = platform::sysext;
using Calls = Deliveries<std::string>;

// Turns each callback into one line of text, so that a test can compare which callbacks came, in
// what order and with what values, against a plain list of strings.
class RecordingDelegate final : public sysext::RequestDelegate {
public:
    explicit RecordingDelegate(Calls calls) : calls_(std::move(calls)) {}

    void requestNeedsUserApproval(sysext::Request&) override { calls_.deliver("requestNeedsUserApproval"); }
    int actionForReplacingExtension(sysext::Request&, const sysext::ExtensionProperties& existing,
                                    const sysext::ExtensionProperties& replacement) override
    {
        calls_.deliver("actionForReplacingExtension " + existing.bundleIdentifier + " with " +
                       replacement.bundleIdentifier);
        // Lets the replacement go ahead; the replacing case expects a finished request after this
        // callback.
        return sysext::replacementActionReplace;
    }
    void didFinishWithResult(sysext::Request&, int result) override
    {
        calls_.deliver("didFinishWithResult " + std::to_string(result));
    }
    void didFailWithError(sysext::Request&, const platform::SystemError& error) override
    {
        calls_.deliver("didFailWithError, " + describe(error));
    }

private:
    Calls calls_;
};

// A backend keeps only a pointer to the delegate, and a late callback must still find it.
sysext::RequestDelegate* keptDelegate(Calls calls)
{
    static std::mutex mutex;
    // Never freed, so a callback that comes while the process is exiting still finds its delegate.
    // The vector holds pointers, so a delegate keeps its address when the vector grows.
    static auto* kept = new std::vector<std::unique_ptr<RecordingDelegate>>;
    std::lock_guard guard(mutex);
    kept->push_back(std::make_unique<RecordingDelegate>(std::move(calls)));
    return kept->back().get();
}

// Multi-byte characters, quotes, a backslash and control characters show any escaping or cutting
// of the text on its way to the delegate.
const platform::SystemError refusal{"OSSystemExtensionErrorDomain", 9,
                                    "Z\xc3\xbcrich \xe2\x80\x94 \"quoted\" \\ back-slash\n\ttab"};
// Must stay above activationCases, as refusal must: the table's initializer reads both, and
// objects in one file are built in the order of their definitions.
const std::string extension = build_settings::packetTunnelBundleIdentifier;

struct ActivationCase {
    const char* name;
    // Run by the test after SetUp() has reset the system; set any earlier, the policy or error
    // would be wiped out.
    void (*arrange)();
    // The test first completes another activation of the same extension, so that this one finds
    // something to replace.
    bool activatedBefore;
    // The test approves the request once the delegate was told that approval is needed.
    bool userApproves;
    // The complete list of expected callbacks, in order.
    std::vector<std::string> calls;
};

void PrintTo(const ActivationCase& activation, std::ostream* out) { *out << activation.name; }

const ActivationCase activationCases[] = {
    {"Fails",
     [] { backend::arm(backend::Failing::activation, refusal); },
     false,
     false,
     {"didFailWithError, " + describe(refusal)}},
    {"Completes",
     [] { backend::setActivationPolicy(backend::ActivationPolicy::complete); },
     false,
     false,
     {"didFinishWithResult 0"}},
    {"NeedsARestart",
     [] { backend::setActivationPolicy(backend::ActivationPolicy::reboot); },
     false,
     false,
     {"didFinishWithResult 1"}},
    {"WaitsForApproval",
     [] { backend::setActivationPolicy(backend::ActivationPolicy::approval); },
     false,
     true,
     {"requestNeedsUserApproval", "didFinishWithResult 0"}},
    {"ReplacesTheActivatedExtension",
     [] { backend::setActivationPolicy(backend::ActivationPolicy::complete); },
     true,
     false,
     {"actionForReplacingExtension " + extension + " with " + extension, "didFinishWithResult 0"}},
};

// Becomes the last part of the test's name, as in
// Activation/DelegateCallbacks.ComeOnTheMainLoop/Fails, so a case's name may hold only letters,
// digits and underscores.
std::string caseName(const ::testing::TestParamInfo<ActivationCase>& info) { return info.param.name; }

// Submits a request on the main loop, as the bridge does; its delegate records into the calls.
void submit(const Calls& calls)
{
    onMainLoop([&] {
        auto request = sysext::Request::activationRequestForExtension(extension);
        request->setDelegate(keptDelegate(calls));
        sysext::ExtensionManager::sharedManager().submitRequest(request);
        // Marked in the same step of the main loop, right after the submission: a callback
        // delivered before this mark was made inside submitRequest().
        calls.callReturned();
    });
}

void expectOnTheMainLoop(const std::vector<Calls::Delivery>& runs)
{
    for (const auto& run : runs)
        EXPECT_EQ(run.thread, mainLoopThread()) << run.value << " came on another thread than the main loop's";
}

}  // namespace

class DelegateCallbacks : public ContractTest, public ::testing::WithParamInterface<ActivationCase> {};

TEST_P(DelegateCallbacks, ComeOnTheMainLoop)
{
    const ActivationCase& activation = GetParam();
    activation.arrange();
    if (activation.activatedBefore) {
        // The earlier activation records into its own list, so its callback does not mix with
        // those of the request under test. Waiting for its result makes sure the extension is
        // active before the second submission.
        Calls first;
        submit(first);
        first.expectExactly({"didFinishWithResult 0"});
    }
    Calls calls;
    submit(calls);
    if (activation.userApproves) {
        // Approval makes sense only once the request is waiting for it. The size is asserted first
        // because front() needs an element.
        auto asked = calls.settle(1);
        ASSERT_EQ(asked.size(), 1u);
        ASSERT_EQ(asked.front().value, "requestNeedsUserApproval");
        backend::approvePendingActivation();
    }
    // Compares the whole list, including the approval callback already looked at above, and then
    // checks the thread of each delivery.
    expectOnTheMainLoop(calls.expectExactly(activation.calls));
}

INSTANTIATE_TEST_SUITE_P(Activation, DelegateCallbacks, ::testing::ValuesIn(activationCases), caseName);

}  // namespace contract
