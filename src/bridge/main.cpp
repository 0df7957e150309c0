/*
 * Runs the bridge's coroutine; its error paths exit with 1 before exit(0) is reached.
 */
#include "bridge/velmoray_network_bridge.h"
#include "platform/process.h"

int main(int argc, char** argv)
{
    platform::process::run(argc, argv, []() -> platform::Task<> {
        co_await VelmorayNetworkBridge::main();
        platform::process::exit(0);
    });
}
