#include <gtest/gtest.h>

#include "bridge/velmoray_network_bridge.h"

namespace {

// A system error's text travels unchanged, but one that is not UTF-8 cannot be written as JSON:
// the answer must still go out, with the ill-formed bytes shown as U+FFFD.
TEST(ErrorLine, TextThatIsNotUtf8StillGivesTheLine)
{
    VelmorayNetworkBridge::stage = "start";
    auto line = VelmorayNetworkBridge::errorLine(platform::SystemError{"Domain\xff", 7, "bad \xC3\x28 text"});
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "{\"error\":\"bad \xEF\xBF\xBD( text\",\"errorCode\":7,\"errorDomain\":\"Domain\xEF\xBF\xBD\","
                     "\"ok\":false,\"stage\":\"start\"}");
    auto own = VelmorayNetworkBridge::errorLine(BridgeError{"Unknown command: \xff"});
    ASSERT_TRUE(own);
    EXPECT_EQ(*own, "{\"error\":\"Unknown command: \xEF\xBF\xBD\",\"ok\":false,\"stage\":\"start\"}");
}

}  // namespace
