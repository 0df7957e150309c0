// Every call that takes a handler runs it exactly once, on any thread, but never inside the call
// itself; and a caller may let its manager go as soon as the call returned.
#include "contract.h"
#include "platform/install_lock.h"

namespace contract {

namespace {

using platform::ne::TunnelProviderManager;
using Summaries = Deliveries<std::string>;

// The length is given because a constructor taking only the literal would stop at the zero byte: 6
// characters, the zero, 0xff and 6 more make 14. It must stay above handlerCalls, whose
// initialisation reads it.
const std::string replyBytes("reply \0\xff bytes", 14);

struct HandlerCall {
    const char* name;
    // True where the call goes through the manager it is given; only these calls get a second case
    // that drops the manager.
    bool onManager;
    // Makes the call; its handler delivers what it was given, in words.
    void (*call)(Manager& manager, const Summaries& summaries);
    std::string delivered;
};

const HandlerCall handlerCalls[] = {
    {"LoadAll", false,
     [](Manager&, const Summaries& summaries) {
         // A null list counts as 0, so a failed load still delivers a summary. The expected single
         // manager is the configuration the test saves first.
         TunnelProviderManager::loadAllFromPreferences([summaries](auto managers, auto error) {
             summaries.deliver(std::to_string(managers ? managers->size() : 0) + " managers, " + describe(error));
         });
     },
     "1 managers, no error"},
    {"Save", true,
     [](Manager& manager, const Summaries& summaries) {
         manager->saveToPreferences([summaries](auto error) { summaries.deliver(describe(error)); });
     },
     "no error"},
    {"Reload", true,
     [](Manager& manager, const Summaries& summaries) {
         manager->loadFromPreferences([summaries](auto error) { summaries.deliver(describe(error)); });
     },
     "no error"},
    {"LastDisconnectError", true,
     [](Manager& manager, const Summaries& summaries) {
         manager->connection().fetchLastDisconnectError(
             [summaries](auto error) { summaries.deliver(describe(error)); });
     },
     "no error"},
    {"ProviderMessage", true,
     [](Manager& manager, const Summaries& summaries) {
         std::optional<platform::SystemError> error;
         bool sent =
             manager->connection().sendProviderMessage(R"({"command":"read-log","type":"tun"})", error,
                                                       [summaries](auto reply) {
                                                           summaries.deliver(reply ? "reply " + printable(*reply)
                                                                                   : "no reply");
                                                       });
         // Delivered from inside the call, before callReturned, so a refused send fails the test
         // with its reason at once instead of waiting out hangBound for a reply.
         if (!sent) summaries.deliver("not sent, " + describe(error));
     },
     "reply " + printable(replyBytes)},
    {"InstallLock", false,
     [](Manager&, const Summaries& summaries) {
         platform::acquireInstallLock([summaries](auto lock, auto error) {
             summaries.deliver(std::string(lock ? "a lock, " : "no lock, ") + describe(error));
         });
     },
     "a lock, no error"},
};

struct HandlerCase {
    HandlerCall call;
    bool dropsManager;
};

// Gives one case per call plus one for each onManager call: the six calls, four of them on a
// manager, make ten cases.
std::vector<HandlerCase> handlerCases()
{
    std::vector<HandlerCase> cases;
    for (const auto& call : handlerCalls) {
        cases.push_back({call, false});
        if (call.onManager) cases.push_back({call, true});
    }
    return cases;
}

void PrintTo(const HandlerCase& handlerCase, std::ostream* out)
{
    *out << handlerCase.call.name << (handlerCase.dropsManager ? ", manager dropped" : "");
}

// GoogleTest takes only letters, digits and underscores here and needs unique names, hence the
// suffix, as in Save_ManagerDropped.
std::string caseName(const ::testing::TestParamInfo<HandlerCase>& info)
{
    return std::string(info.param.call.name) + (info.param.dropsManager ? "_ManagerDropped" : "_ManagerKept");
}

}  // namespace

class HandlerRuns : public ContractTest, public ::testing::WithParamInterface<HandlerCase> {};

TEST_P(HandlerRuns, OnceOutsideTheCall)
{
    const HandlerCase& handlerCase = GetParam();
    backend::saveAppConfiguration();
    backend::replyToProviderMessages(replyBytes);
    Manager manager = loadAppManager();
    ASSERT_TRUE(manager);
    Summaries summaries;
    // Capturing by reference is sound because onMainLoop blocks until the lambda has run, or ends
    // the program. Marking the return in the same task means a handler queued on the main loop
    // cannot run before the mark. The manager is dropped last, while the handler may still be
    // pending.
    onMainLoop([&] {
        handlerCase.call.call(manager, summaries);
        summaries.callReturned();
        if (handlerCase.dropsManager) manager.reset();
    });
    summaries.expectExactly({handlerCase.call.delivered});
}

INSTANTIATE_TEST_SUITE_P(Handlers, HandlerRuns, ::testing::ValuesIn(handlerCases()), caseName);

}  // namespace contract
