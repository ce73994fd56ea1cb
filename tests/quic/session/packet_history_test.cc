// system:enable_packet_history, changed as "logConfig.cfg" changes it,
// reaches the connection code's switch once the first connection exists,
// and the value set before then is applied at that moment.
#include <gtest/gtest.h>

#include "engine/parameter_item.h"
#include "quic/session/quic_connection.h"
#include "quic/session/quic_session_test_tools.h"

namespace net {
namespace test {
namespace {

void SetFromFile(const char* value) {
  oxa::ParameterItem::handlerParameterChange("system", "enable_packet_history", value,
                                             oxa::ParameterChangeSource::kLogConfigFile);
}

TEST(PacketHistorySwitchTest, ParameterChangesReachTheSwitchBeforeAndAfterTheFirstConnection) {
  ASSERT_FALSE(IsPacketHistoryEnabled());
  SetFromFile("1");
  // Nothing is registered before the first connection.
  EXPECT_FALSE(IsPacketHistoryEnabled());
  {
    ConnectionHarness h(IS_CLIENT);
    EXPECT_TRUE(IsPacketHistoryEnabled());
    SetFromFile("0");
    EXPECT_FALSE(IsPacketHistoryEnabled());
  }
  SetFromFile("5");
  EXPECT_TRUE(IsPacketHistoryEnabled());
  ConnectionHarness second(IS_SERVER);  // registers nothing again
  SetFromFile("0");
  EXPECT_FALSE(IsPacketHistoryEnabled());
}

}  // namespace
}  // namespace test
}  // namespace net
