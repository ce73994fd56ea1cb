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
using test_support::LossRow;

constexpr int kTransferDeadlineMs = 90000;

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

  // 4 MiB each way keeps a row near ten seconds under the sanitizers; the
  // benchmark moves 16 MiB per iteration.
  constexpr uint64_t kBytes = 4 << 20;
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

INSTANTIATE_TEST_SUITE_P(Loss, LayerTwoRoadLoss, ::testing::ValuesIn(test_support::kLossRows),
                         [](const auto& info) {
                           return test_support::LossRowName(info.param);
                         });

}  // namespace

namespace {

// Where a cycle frees the device's socket system, each chosen by an event.
enum class ReleasePoint {
  kBeforeLayerOne,        // the layer-one request was just handed over
  kLayerTwoHandshake,     // the layer-two request was just handed over
  kReplication,           // layer two just came up: its descriptor's tables
                          // are still being copied to the other loops
  kUploadArrived,         // the application server has read upload bytes
  kEchoArrived,           // echoed bytes reached the device
  kFlowBlockedUnderLoss,  // 2% loss: the device's driver was flow-blocked,
                          // so records wait in the slave queue and on stream 3
};

TEST(LayerTwoRoadRestart, TwentyReleasesUnderTrafficLeaveNothingBehind) {
  constexpr ReleasePoint kPoints[] = {
      ReleasePoint::kBeforeLayerOne, ReleasePoint::kLayerTwoHandshake,
      ReleasePoint::kReplication,    ReleasePoint::kUploadArrived,
      ReleasePoint::kEchoArrived,    ReleasePoint::kFlowBlockedUnderLoss,
  };
  constexpr uint64_t kBytes = 1 << 20;
  LayerTwoRoad road;
  test_support::ProcessResources first;
  for (int cycle = 0; cycle < 20; ++cycle) {
    const ReleasePoint point = kPoints[cycle % std::size(kPoints)];
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const uint32_t host = 6001 + static_cast<uint32_t>(cycle);
    Impairment loss;
    loss.drop = 0.02;
    const bool lossy = point == ReleasePoint::kFlowBlockedUnderLoss;
    if (point == ReleasePoint::kBeforeLayerOne) {
      road.StartDevice(host, nullptr, 0, /*before_layer_one=*/true);
    } else {
      ASSERT_TRUE(road.StartDevice(host, lossy ? &loss : nullptr, static_cast<uint64_t>(cycle)));
      const bool wait = point != ReleasePoint::kLayerTwoHandshake;
      ASSERT_EQ(wait, road.BringUpLayerTwo(wait));
      if (wait && point != ReleasePoint::kReplication) {
        ASSERT_TRUE(road.StartUpload(kBytes));
        const uint64_t id = road.layer_two_id();
        switch (point) {
          case ReleasePoint::kUploadArrived:
            EXPECT_TRUE(road.server_streams().WaitForReceived(id, 64 << 10, kTransferDeadlineMs));
            break;
          case ReleasePoint::kEchoArrived:
            EXPECT_TRUE(road.device_streams().WaitForReceived(id, 1, kTransferDeadlineMs));
            break;
          default:
            EXPECT_TRUE(road.device_streams().WaitForWriteBlocks(1, kTransferDeadlineMs));
            break;
        }
      }
    }
    road.ReleaseDevice();
    if (cycle == 0) {
      first = test_support::CurrentResources();
    } else {
      EXPECT_TRUE(road.SettledBackTo(first));
    }
  }
  // The far end still carries a new device's layer two afterwards.
  ASSERT_TRUE(road.StartDevice(7001));
  ASSERT_TRUE(road.BringUpLayerTwo());
  ASSERT_TRUE(road.StartUpload(kBytes));
  ASSERT_TRUE(road.device_streams().WaitForReceived(road.layer_two_id(), kBytes,
                                                    kTransferDeadlineMs));
  EXPECT_EQ(net::test::RecordingVisitor::PatternSha256(kBytes),
            road.device_streams().ReceivedSha256(road.layer_two_id()));
}

}  // namespace
