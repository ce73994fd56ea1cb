// Application sockets over a real layer two on a real layer one, in one
// process: the device's "UE_CLIENT" manager and the application server's
// "APP_SERVER" manager behind the process's socket agent, joined by the
// road of tests/support/l2_road.h (the device's socket system, both
// gateways, the relay hub and the application server's layer-two server).
// Sockets are driven through the tolm_* calls; blocking calls run on
// threads of their own and are waited for with deadlines.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>

#include "engine/util/tolm_socket_calls.h"
#include "quic/session/quic_session_test_tools.h"
#include "support/impairment_relay.h"
#include "support/l2_road.h"

namespace {

using test_support::Impairment;
using test_support::LayerTwoRoad;
using test_support::LossRow;
using Pattern = net::test::RecordingVisitor;

constexpr auto kDeadline = std::chrono::seconds(90);
constexpr uint32_t kDevice = 5001;
constexpr uint16_t kPort = 80;

sockaddr_in Address(uint32_t host, uint16_t port) {
  sockaddr_in record{};
  record.sin_family = AF_INET;
  record.sin_port = htons(port);
  record.sin_addr.s_addr = htonl(host);
  return record;
}

int Bind(uint32_t host, uint16_t port) {
  const int fd = tolm_socket(oxa::kTolmAfInet, oxa::kTolmSockStream, 0);
  if (fd < 0) return -1;
  sockaddr_in local = Address(host, port);
  if (tolm_bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    tolm_close(fd);
    return -1;
  }
  return fd;
}

// Sends |bytes| of the pattern; the count sent.
uint64_t SendPattern(int fd, uint64_t bytes) {
  char buffer[64 << 10];
  uint64_t sent = 0;
  while (sent < bytes) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof(buffer), bytes - sent));
    for (size_t i = 0; i < n; ++i) buffer[i] = Pattern::PatternByte(sent + i);
    const int taken = tolm_send(fd, buffer, static_cast<int>(n), 0);
    if (taken <= 0) break;
    sent += static_cast<uint64_t>(taken);
  }
  return sent;
}

// Reads until |bytes| arrived or the stream ends; the count of bytes that
// matched the pattern at their offset, in order.
uint64_t ReceivePattern(int fd, uint64_t bytes) {
  char buffer[64 << 10];
  uint64_t received = 0;
  while (received < bytes) {
    const int n = tolm_recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      if (buffer[i] != Pattern::PatternByte(received)) return received;
      ++received;
    }
  }
  return received;
}

class StreamSocketsOverLayerOne : public ::testing::TestWithParam<LossRow> {};

// The far side listens on S:80, the device connects, and the pattern goes
// both ways at once; loss on layer one only slows it.
TEST_P(StreamSocketsOverLayerOne, BytesGoBothWaysWholeAndInOrder) {
  LayerTwoRoad road(LayerTwoRoad::Sockets::kApplicationSockets);
  Impairment impairment;
  impairment.drop = GetParam().loss;
  ASSERT_TRUE(road.StartDevice(kDevice, &impairment, GetParam().seed));
  const int listener = Bind(LayerTwoRoad::kServerHost, kPort);
  ASSERT_GT(listener, 0);
  ASSERT_EQ(0, tolm_listen(listener, 4));
  ASSERT_TRUE(road.BringUpLayerTwo());

  const int device = Bind(kDevice, 0);
  ASSERT_GT(device, 0);
  auto accepted = std::async(std::launch::async, [listener] {
    return tolm_accept(listener, nullptr, nullptr);
  });
  sockaddr_in target = Address(LayerTwoRoad::kServerHost, kPort);
  ASSERT_EQ(0, tolm_connect(device, reinterpret_cast<const sockaddr*>(&target), sizeof(target)));
  ASSERT_EQ(std::future_status::ready, accepted.wait_for(kDeadline));
  const int far = accepted.get();
  ASSERT_GT(far, 0);

  // 4 MiB each way keeps a row near ten seconds under the sanitizers.
  constexpr uint64_t kBytes = 4 << 20;
  auto device_sent = std::async(std::launch::async, [=] { return SendPattern(device, kBytes); });
  auto far_sent = std::async(std::launch::async, [=] { return SendPattern(far, kBytes); });
  auto device_read = std::async(std::launch::async, [=] { return ReceivePattern(device, kBytes); });
  auto far_read = std::async(std::launch::async, [=] { return ReceivePattern(far, kBytes); });
  for (auto* f : {&device_sent, &far_sent, &device_read, &far_read})
    ASSERT_EQ(std::future_status::ready, f->wait_for(kDeadline));
  EXPECT_EQ(kBytes, device_sent.get());
  EXPECT_EQ(kBytes, far_sent.get());
  EXPECT_EQ(kBytes, device_read.get());
  EXPECT_EQ(kBytes, far_read.get());

  for (int fd : {device, far, listener}) EXPECT_EQ(0, tolm_close(fd));
}

INSTANTIATE_TEST_SUITE_P(Loss, StreamSocketsOverLayerOne,
                         ::testing::ValuesIn(test_support::kLossRows),
                         [](const auto& info) {
                           return test_support::LossRowName(info.param);
                         });

}  // namespace
