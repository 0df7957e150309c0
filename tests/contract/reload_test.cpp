// Reloading a configuration that is gone from the store fails as unknown, and leaves the manager
// as it was.
#include "contract.h"

namespace contract {

using Reload = ContractTest;

TEST_F(Reload, ConfigurationGoneFromTheStoreIsUnknown)
{
    backend::saveAppConfiguration();
    Manager manager = loadAppManager();
    ASSERT_TRUE(manager);
    backend::removeSavedConfigurations();
    Deliveries<std::string> reloaded;
    onMainLoop([&] {
        manager->loadFromPreferences([reloaded](auto error) {
            reloaded.deliver(error ? error->domain + " " + std::to_string(error->code) : "no error");
        });
        reloaded.callReturned();
    });
    reloaded.expectExactly({"NEVPNErrorDomain 6"});
    EXPECT_TRUE(onMainLoop([&] {
        const auto& properties = manager->properties();
        return properties.enabled && properties.protocolConfiguration.has_value();
    }));
}

}  // namespace contract
