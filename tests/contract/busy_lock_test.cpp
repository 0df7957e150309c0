// status, startVPNTunnel, stopVPNTunnel and sendProviderMessage answer at once while another
// process holds the state's lock: the answer comes while it is still held. What they took on is
// carried out once the lock is free, even when the caller has exited by then, and an error armed
// for it still reaches the caller unchanged.
#include "caller.h"
#include "contract.h"

namespace contract {

namespace {

using Summaries = Deliveries<std::string>;

const std::string replyBytes = "the provider's reply";
const std::string message = R"({"command":"read-log","type":"tun"})";
const platform::SystemError armedError{"ContractTestErrorDomain", -7, "Armed for the test."};

std::string startAnswer(Manager& manager)
{
    std::optional<platform::SystemError> error;
    bool started = manager->connection().startVPNTunnel({{"runtimeConfig", "{}"}}, error);
    return std::string(started ? "started, " : "refused, ") + describe(error);
}

std::string sendAnswer(Manager& manager, const std::string& text, const Summaries& replies)
{
    std::optional<platform::SystemError> error;
    bool sent = manager->connection().sendProviderMessage(text, error, [replies](auto reply) {
        replies.deliver(reply ? "reply " + printable(*reply) : "no reply");
    });
    return std::string(sent ? "sent, " : "not sent, ") + describe(error);
}

struct BusyCall {
    const char* name;
    // What the system is doing when the call comes.
    void (*arrange)();
    // Makes the call; what it answered, in words.
    std::string (*call)(Manager& manager, const Summaries& replies);
    const char* answered;
    // What shows, once the lock is free, that the system carried out what the call took on.
    bool (*carriedOut)();
    std::vector<std::string> replies;
};

void PrintTo(const BusyCall& call, std::ostream* out) { *out << call.name; }

const BusyCall busyCalls[] = {
    // A status the system is still deciding, so the read is not settled without the state.
    {"Status",
     [] {
         backend::scriptStatus({2, 3});
     },
     [](Manager& manager, const Summaries&) { return std::to_string(manager->connection().status()); },
     "2",
     [] { return true; },
     {}},
    {"Start",
     [] {},
     [](Manager& manager, const Summaries&) { return startAnswer(manager); },
     "started, no error",
     [] { return backend::startRequests() == 1; },
     {}},
    {"Stop",
     [] {},
     [](Manager& manager, const Summaries&) {
         manager->connection().stopVPNTunnel();
         return std::string("stopped");
     },
     "stopped",
     [] { return backend::stopRequests() == 1; },
     {}},
    {"ProviderMessage",
     [] {},
     [](Manager& manager, const Summaries& replies) { return sendAnswer(manager, message, replies); },
     "sent, no error",
     [] { return backend::providerMessages() == std::vector<std::string>{message}; },
     {"reply " + printable(replyBytes)}},
};

std::string caseName(const ::testing::TestParamInfo<BusyCall>& info) { return info.param.name; }

}  // namespace

class CallWithTheLockBusy : public ContractTest, public ::testing::WithParamInterface<BusyCall> {};

TEST_P(CallWithTheLockBusy, AnswersWithoutWaiting)
{
    const BusyCall& call = GetParam();
    backend::saveAppConfiguration();
    backend::replyToProviderMessages(replyBytes);
    Manager manager = loadAppManager();
    ASSERT_TRUE(manager);
    call.arrange();
    auto lock = backend::holdStateLock();
    Summaries replies;
    std::string answer = onMainLoop([&] {
        std::string answered = call.call(manager, replies);
        replies.callReturned();
        return answered;
    });
    EXPECT_TRUE(lock->stillHeld()) << call.name << " waited for the lock";
    lock->release();
    EXPECT_EQ(answer, call.answered);
    EXPECT_TRUE(eventually(call.carriedOut)) << "not carried out once the lock was free";
    replies.expectExactly(call.replies);
}

INSTANTIATE_TEST_SUITE_P(Calls, CallWithTheLockBusy, ::testing::ValuesIn(busyCalls), caseName);

using BusyLockErrors = ContractTest;

TEST_F(BusyLockErrors, ProviderMessageErrorReachesTheCaller)
{
    backend::saveAppConfiguration();
    Manager manager = loadAppManager();
    ASSERT_TRUE(manager);
    backend::arm(backend::Failing::providerMessage, armedError);
    auto lock = backend::holdStateLock();
    Summaries replies;
    std::string answer = onMainLoop([&] {
        std::string answered = sendAnswer(manager, message, replies);
        replies.callReturned();
        return answered;
    });
    EXPECT_TRUE(lock->stillHeld()) << "sendProviderMessage waited for the lock";
    lock->release();
    EXPECT_EQ(answer, "not sent, " + describe(armedError));
    replies.expectExactly({});
}

// The call may refuse at once, or take the start and fail it later: then the failure is the
// connection's last disconnect error.
TEST_F(BusyLockErrors, StartErrorReachesTheCaller)
{
    backend::saveAppConfiguration();
    Manager manager = loadAppManager();
    ASSERT_TRUE(manager);
    backend::arm(backend::Failing::start, armedError);
    auto lock = backend::holdStateLock();
    std::string answer = onMainLoop([&] { return startAnswer(manager); });
    EXPECT_TRUE(lock->stillHeld()) << "startVPNTunnel waited for the lock";
    lock->release();
    if (answer == "refused, " + describe(armedError)) return;
    EXPECT_EQ(answer, "started, no error");
    std::string last;
    EXPECT_TRUE(eventually([&] {
        Summaries fetched;
        onMainLoop([&] {
            manager->connection().fetchLastDisconnectError([fetched](auto error) { fetched.deliver(describe(error)); });
        });
        last = fetched.first().value_or("no answer");
        return last == describe(armedError);
    })) << "the last disconnect error is "
        << last;
}

struct CallerRequest {
    const char* operation;
    bool (*carriedOut)();
};

void PrintTo(const CallerRequest& request, std::ostream* out) { *out << request.operation; }

const CallerRequest callerRequests[] = {
    {"start", [] { return backend::startRequests() == 1; }},
    {"stop", [] { return backend::stopRequests() == 1; }},
    {"message", [] { return backend::providerMessages() == std::vector<std::string>{callerMessage}; }},
};

class RequestOutlivesTheCaller : public ContractTest, public ::testing::WithParamInterface<CallerRequest> {};

// A bridge asks and exits at once, behind a lock held a little longer.
TEST_P(RequestOutlivesTheCaller, IsCarriedOut)
{
    if (!backend::outlivesTheCaller()) GTEST_SKIP() << "this backend's system lives inside the test's process";
    backend::saveAppConfiguration();
    backend::replyToProviderMessages(replyBytes);
    auto lock = backend::holdStateLock();
    Caller caller(GetParam().operation);
    // A caller that waits for its work to be done before it exits is still waiting now.
    std::optional<int> exited = caller.exitWithin(1500ms);
    lock->release();
    if (!exited) exited = caller.exitWithin(hangBound);
    ASSERT_EQ(exited, std::optional<int>(0)) << "the caller failed";
    EXPECT_TRUE(eventually(GetParam().carriedOut)) << "the request died with its caller";
}

INSTANTIATE_TEST_SUITE_P(CallerGone, RequestOutlivesTheCaller, ::testing::ValuesIn(callerRequests),
                         [](const auto& info) { return std::string(info.param.operation); });

}  // namespace contract
