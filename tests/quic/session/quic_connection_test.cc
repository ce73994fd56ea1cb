#include "quic/session/quic_connection.h"

#include <gtest/gtest.h>

#include "quic/session/quic_session_test_tools.h"

namespace net {
namespace test {
namespace {

TEST(QuicConnectionPairTest, BulkBothWaysArrivesWhole) {
  ConnectionPair pair;
  pair.client_visitor.StartBulkSend(pair.client.get(), 5, 200000);
  pair.server_visitor.StartBulkSend(pair.server.get(), 6, 100000);
  pair.client->OnCanWrite();
  pair.server->OnCanWrite();
  ASSERT_TRUE(pair.RunUntilQuiet(QuicTime::Delta::FromSeconds(60)));
  EXPECT_TRUE(pair.client->connected());
  EXPECT_TRUE(pair.server->connected());
  EXPECT_EQ(pair.server_visitor.StreamSha256(5), RecordingVisitor::PatternSha256(200000));
  EXPECT_EQ(pair.client_visitor.StreamSha256(6), RecordingVisitor::PatternSha256(100000));
}

}  // namespace
}  // namespace test
}  // namespace net
