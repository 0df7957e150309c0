#pragma once

#include <gtest/gtest.h>

#include <string>

#include "backend.h"
#include "main_loop_calls.h"
#include "platform/network_extension.h"

namespace contract {

using Manager = platform::ne::TunnelProviderManager::Pointer;

// One promise, on a fresh system of the backend the program links. A promise that the backend is
// known to break is skipped, naming the fault, until the backend keeps it.
class ContractTest : public ::testing::Test {
protected:
    void SetUp() override;

    // The app's saved manager, loaded as the bridge loads it: the first one whose protocol is the
    // Packet Tunnel's.
    Manager loadAppManager();
};

}  // namespace contract
