// Layer two over a real layer one, in one process: the device's socket
// system (work mode 0, the assembly's makers, a real database) brings layer
// one up on 127.0.0.1 to a front gateway, and layer two through it, the
// relay hub and a back gateway to the application server's layer-two
// server. Application data crosses both ways through the layer-two socket
// drivers, the Tolm low ports, the data request sockets (streams 3) and the
// data listen sockets (streams 4); the application server echoes it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/message_loop.h"
#include "quic/session/quic_session_test_tools.h"
#include "support/impairment_relay.h"
#include "support/l2_road.h"
#include "tolm/connect_info_helper.h"

namespace {

using test_support::Impairment;
using test_support::ImpairmentRelay;
using test_support::LayerTwoRoad;

constexpr int kTransferDeadlineMs = 90000;

struct LossRow {
  double loss;
  uint64_t seed;
};

class LayerTwoRoadLoss : public ::testing::TestWithParam<LossRow> {};

// Seeded loss on layer one (both directions) stalls the slave link through
// layer one's flow control, so the low port refuses sends and wakes them.
TEST_P(LayerTwoRoadLoss, EchoArrivesWholeAndInOrder) {
  const LossRow row = GetParam();
  LayerTwoRoad road;
  Impairment impairment;
  impairment.drop = row.loss;
  ASSERT_TRUE(road.StartDevice(5001, &impairment, row.seed));
  ASSERT_TRUE(road.BringUpLayerTwo());
  // Layer-two descriptors never share the layer-one loop.
  base::MessageLoop* l2_loop = road.DeviceLayerTwoLoop();
  ASSERT_NE(nullptr, l2_loop);
  EXPECT_NE(road.DeviceLayerOneLoop(), l2_loop);

  constexpr uint64_t kBytes = 16 << 20;
  ASSERT_TRUE(road.StartUpload(kBytes));
  const uint64_t id = road.layer_two_id();
  ASSERT_TRUE(road.server_streams().WaitForReceived(id, kBytes, kTransferDeadlineMs))
      << road.server_streams().received(id);
  ASSERT_TRUE(road.device_streams().WaitForReceived(id, kBytes, kTransferDeadlineMs))
      << road.device_streams().received(id);
  const std::string expected = net::test::RecordingVisitor::PatternSha256(kBytes);
  EXPECT_EQ(expected, road.server_streams().ReceivedSha256(id));
  EXPECT_EQ(expected, road.device_streams().ReceivedSha256(id));

  // The connect request named the device's connection and stream first.
  EXPECT_EQ(1, road.server_streams().connect_requests());
  EXPECT_EQ(net::ConnectInfoHelper::kProtocolTcp, road.server_streams().last_request_protocol());
  EXPECT_EQ(id, road.server_streams().last_request_connection());
  EXPECT_GE(road.server_streams().last_request_stream(), 256u);
  // Each layer-two datagram crossed layer one as one record, numbered in
  // order, none above 1160 bytes.
  EXPECT_GT(road.records_to_server(), kBytes / 1160);
  EXPECT_EQ(0u, road.sequence_breaks());
  EXPECT_EQ(0u, road.records_to_server_above(1160));
  // Every descriptor the low ports refused was woken again.
  EXPECT_EQ(0u, road.DeviceLowPort().blocked);
  EXPECT_EQ(0u, road.ServerLowPort().blocked);
  if (row.loss > 0) {
    EXPECT_GT(road.impairment()->stats(ImpairmentRelay::kToServer).dropped, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Loss, LayerTwoRoadLoss,
                         ::testing::Values(LossRow{0, 1}, LossRow{0.02, 2}, LossRow{0.05, 3}),
                         [](const ::testing::TestParamInfo<LossRow>& info) {
                           const int percent = static_cast<int>(info.param.loss * 100);
                           return "Percent" + std::to_string(percent);
                         });

}  // namespace
