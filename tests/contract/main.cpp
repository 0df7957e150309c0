// The contract's program: the main thread serves the main loop for the whole run, as in the
// bridge, and the tests run on a thread of their own. Started by a test, it is instead a caller
// that makes one request of the system and exits at once, as a bridge does, or a process that
// holds a lock.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

#include "backend.h"
#include "caller.h"
#include "foreign_lock.h"
#include "main_loop_calls.h"
#include "platform/network_extension.h"
#include "platform/process.h"

namespace contract {

namespace {

std::thread::id servingThread;

using platform::ne::TunnelProviderManager;

platform::Task<> makeRequest(std::string operation)
{
    platform::HandOver<TunnelProviderManager::Pointer> loaded;
    TunnelProviderManager::loadAllFromPreferences([loaded](auto managers, auto error) {
        loaded.deliver(managers && !error && !managers->empty() ? managers->front() : nullptr);
    });
    TunnelProviderManager::Pointer manager = co_await loaded;
    if (!manager) platform::process::exit(2);
    std::optional<platform::SystemError> error;
    bool taken = true;
    if (operation == "start")
        taken = manager->connection().startVPNTunnel({{"runtimeConfig", "{}"}}, error);
    else if (operation == "stop")
        manager->connection().stopVPNTunnel();
    else
        taken = manager->connection().sendProviderMessage(callerMessage, error, [](auto) {});
    platform::process::exit(taken ? 0 : 3);
}

platform::Task<> runTests(bool listing)
{
    std::thread([listing] {
        int failed = RUN_ALL_TESTS();
        if (!listing) backend::finishProcess();
        std::fflush(nullptr);
        platform::process::exit(failed ? 1 : 0);
    }).detach();
    co_return;
}

}  // namespace

std::thread::id mainLoopThread() { return servingThread; }

}  // namespace contract

int main(int argc, char** argv)
{
    if (argc == 3 && std::string_view(argv[1]) == contract::holdLockFlag) contract::holdLock(argv[2]);
    if (argc == 3 && std::string_view(argv[1]) == contract::callerFlag) {
        std::string operation = argv[2];
        platform::process::run(1, argv, [operation] { return contract::makeRequest(operation); });
    }
    ::testing::InitGoogleTest(&argc, argv);
    contract::servingThread = std::this_thread::get_id();
    // Listing the tests needs no system.
    const bool listing = GTEST_FLAG_GET(list_tests);
    std::string program = listing ? argv[0] : contract::backend::prepareProcess(argv[0]);
    char* arguments[] = {program.data(), nullptr};
    platform::process::run(1, arguments, [listing] { return contract::runTests(listing); });
}
