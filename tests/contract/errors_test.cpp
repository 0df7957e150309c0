// An error of the system reaches the caller unchanged: its domain, its code and its description,
// whatever they hold.
#include <cstdint>
#include <limits>

#include "contract.h"

namespace contract {

namespace {

using platform::ne::TunnelProviderManager;
using Summaries = Deliveries<std::string>;

struct ErrorCase {
    const char* name;
    platform::SystemError error;
};

// The codes are the two ends of the 64-bit range, so a pass through a narrower integer or a double
// would show: the largest, 9223372036854775807, has no exact double. The last case also has an
// empty description, which must arrive as an empty one.
const ErrorCase errorCases[] = {
    {"Plain", {"ContractTestErrorDomain", 42, "The operation could not be completed."}},
    {"Unusual",
     {"D\xc3\xb6main \xe2\x9c\x93", std::numeric_limits<std::int64_t>::min(),
      "Z\xc3\xbcrich \xe2\x80\x94 \xe6\x9d\xb1\xe4\xba\xac \"quoted\" \\ back-slash\n\ttab"}},
    {"Largest", {"NEVPNErrorDomain", std::numeric_limits<std::int64_t>::max(), ""}},
};

// One way for an error to reach the caller. The test arms the operation, makes the call and
// expects exactly one text: seenAs followed by the described error.
struct FailingCall {
    const char* name;
    backend::Failing armed;
    // Makes the call; what the caller saw is delivered in words.
    void (*call)(Manager& manager, const Summaries& seen);
    // What the caller sees before the error.
    const char* seenAs;
};

const FailingCall failingCalls[] = {
    {"LoadAll", backend::Failing::loadAll,
     [](Manager&, const Summaries& seen) {
         // The handler captures its recorder by value, because it may run after this function has
         // returned.
         TunnelProviderManager::loadAllFromPreferences(
             [seen](auto, auto error) { seen.deliver("handler, " + describe(error)); });
     },
     "handler, "},
    {"Save", backend::Failing::save,
     [](Manager& manager, const Summaries& seen) {
         manager->saveToPreferences([seen](auto error) { seen.deliver("handler, " + describe(error)); });
     },
     "handler, "},
    {"Reload", backend::Failing::reload,
     [](Manager& manager, const Summaries& seen) {
         manager->loadFromPreferences([seen](auto error) { seen.deliver("handler, " + describe(error)); });
     },
     "handler, "},
    {"LastDisconnectError", backend::Failing::disconnectError,
     [](Manager& manager, const Summaries& seen) {
         manager->connection().fetchLastDisconnectError(
             [seen](auto error) { seen.deliver("handler, " + describe(error)); });
     },
     "handler, "},
    {"Start", backend::Failing::start,
     [](Manager& manager, const Summaries& seen) {
         std::optional<platform::SystemError> error;
         bool started = manager->connection().startVPNTunnel({{"runtimeConfig", "{}"}}, error);
         // The return is marked before the delivery below, because that text is made here from the
         // call's result and must not look like a handler that ran inside the call.
         seen.callReturned();
         seen.deliver(std::string(started ? "started, " : "refused, ") + describe(error));
     },
     "refused, "},
    {"ProviderMessage", backend::Failing::providerMessage,
     [](Manager& manager, const Summaries& seen) {
         std::optional<platform::SystemError> error;
         // The handler must not run when the message was refused. If it does, its text is a second
         // delivery and the exact comparison in the test fails.
         bool sent = manager->connection().sendProviderMessage("{}", error, [seen](auto) {
             seen.deliver("the handler of a message that was not sent ran");
         });
         seen.callReturned();
         seen.deliver(std::string(sent ? "sent, " : "not sent, ") + describe(error));
     },
     "not sent, "},
};

// GoogleTest finds these overloads and prints the case's name instead of the raw bytes of the
// struct.
void PrintTo(const FailingCall& call, std::ostream* out) { *out << call.name; }
void PrintTo(const ErrorCase& error, std::ostream* out) { *out << error.name; }

// Joins both names, as in LoadAll_Plain, which keeps each combination's name unique as long as the
// names in each table are.
std::string caseName(const ::testing::TestParamInfo<std::tuple<FailingCall, ErrorCase>>& info)
{
    return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

}  // namespace

// Six calls combined with three errors make 18 tests.
class ArmedError : public ContractTest, public ::testing::WithParamInterface<std::tuple<FailingCall, ErrorCase>> {};

TEST_P(ArmedError, PassesUnchanged)
{
    const auto& [call, errorCase] = GetParam();
    backend::saveAppConfiguration();
    Manager manager = loadAppManager();
    ASSERT_TRUE(manager);
    // Armed only now: an armed loadAll error would already make loadAppManager() fail.
    backend::arm(call.armed, errorCase.error);
    Summaries seen;
    onMainLoop([&] {
        call.call(manager, seen);
        seen.callReturned();
    });
    // For LoadAll with Plain this is: handler, error "ContractTestErrorDomain" 42 "The operation
    // could not be completed."
    seen.expectExactly({call.seenAs + describe(errorCase.error)});
}

INSTANTIATE_TEST_SUITE_P(Errors, ArmedError,
                         ::testing::Combine(::testing::ValuesIn(failingCalls), ::testing::ValuesIn(errorCases)),
                         caseName);

}  // namespace contract
