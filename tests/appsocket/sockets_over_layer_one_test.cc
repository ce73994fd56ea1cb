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
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/registered_parameters.h"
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

using test_support::HostAddress;

int Bind(uint32_t host, uint16_t port, int type = oxa::kTolmSockStream) {
  return test_support::BoundSocket(host, port, type);
}

using test_support::SendPattern;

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

// Whether stream sockets send through their send ring and receive through
// their receive ring (system/buffer_tcp and system/fetch_tcp, both 1 by
// default), or write to and read from their stream directly.
struct StreamModes {
  int buffer_tcp;
  int fetch_tcp;
  const char* name;
};
constexpr StreamModes kStreamModes[] = {{1, 1, "Rings"}, {0, 0, "Direct"}};

class StreamSocketsOverLayerOne
    : public ::testing::TestWithParam<std::tuple<LossRow, StreamModes>> {};

// The far side listens on S:80, the device connects, and the pattern goes
// both ways at once; loss on layer one only slows it.
TEST_P(StreamSocketsOverLayerOne, BytesGoBothWaysWholeAndInOrder) {
  const auto& [loss, modes] = GetParam();
  oxa::param::system_buffer_tcp().set_value(modes.buffer_tcp);
  oxa::param::system_fetch_tcp().set_value(modes.fetch_tcp);
  LayerTwoRoad road(LayerTwoRoad::Sockets::kApplicationSockets);
  Impairment impairment;
  impairment.drop = loss.loss;
  ASSERT_TRUE(road.StartDevice(kDevice, &impairment, loss.seed));
  const int listener = Bind(LayerTwoRoad::kServerHost, kPort);
  ASSERT_GT(listener, 0);
  ASSERT_EQ(0, tolm_listen(listener, 4));
  ASSERT_TRUE(road.BringUpLayerTwo());

  const int device = Bind(kDevice, 0);
  ASSERT_GT(device, 0);
  auto accepted = std::async(std::launch::async, [listener] {
    return tolm_accept(listener, nullptr, nullptr);
  });
  sockaddr_in target = HostAddress(LayerTwoRoad::kServerHost, kPort);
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
                         ::testing::Combine(::testing::ValuesIn(test_support::kLossRows),
                                            ::testing::ValuesIn(kStreamModes)),
                         [](const auto& info) {
                           return test_support::LossRowName(std::get<0>(info.param)) +
                                  std::get<1>(info.param).name;
                         });

// Datagram sizes from a seeded generator, 0 to 65527 bytes (the largest
// payload a record carries); each datagram's bytes are the pattern from its
// index times 7919.
std::vector<int> DatagramSizes(uint32_t seed, int count) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> size(0, 65527);
  std::vector<int> sizes;
  for (int i = 0; i < count; ++i) sizes.push_back(size(rng));
  return sizes;
}

std::string Datagram(int index, int size) {
  std::string bytes(static_cast<size_t>(size), '\0');
  for (int i = 0; i < size; ++i)
    bytes[static_cast<size_t>(i)] = Pattern::PatternByte(uint64_t{7919} * index + i);
  return bytes;
}

// Sends the datagrams to |to| in order; the count sent whole.
int SendDatagrams(int fd, const std::vector<int>& sizes, const sockaddr_in& to) {
  int sent = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const std::string bytes = Datagram(static_cast<int>(i), sizes[i]);
    if (tolm_sendto(fd, bytes.data(), sizes[i], 0, reinterpret_cast<const sockaddr*>(&to),
                    sizeof(to)) != sizes[i])
      break;
    ++sent;
  }
  return sent;
}

// Reads datagrams until all of |sizes| arrived; the count that arrived
// whole, in order, from |from|.
int ReceiveDatagrams(int fd, const std::vector<int>& sizes, const sockaddr_in& from) {
  std::string buffer(65536, '\0');
  int received = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    sockaddr_in source{};
    int length = sizeof(source);
    const int n = tolm_recvfrom(fd, buffer.data(), static_cast<int>(buffer.size()), 0,
                                reinterpret_cast<sockaddr*>(&source), &length);
    const bool whole = n == sizes[i] && buffer.compare(0, static_cast<size_t>(n),
                                                       Datagram(static_cast<int>(i), n)) == 0;
    if (!whole || source.sin_addr.s_addr != from.sin_addr.s_addr ||
        source.sin_port != from.sin_port)
      break;
    ++received;
  }
  return received;
}

class DatagramSocketsOverLayerOne : public ::testing::TestWithParam<LossRow> {};

// The device's socket on 1091 and the far one on 1090 exchange datagrams of
// seeded sizes both ways at once; the layer-two stream under them is
// reliable, so each arrives once, whole, in order, with its source.
TEST_P(DatagramSocketsOverLayerOne, DatagramsArriveOnceWholeInOrder) {
  LayerTwoRoad road(LayerTwoRoad::Sockets::kApplicationSockets);
  Impairment impairment;
  impairment.drop = GetParam().loss;
  ASSERT_TRUE(road.StartDevice(kDevice, &impairment, GetParam().seed));
  const int far = Bind(LayerTwoRoad::kServerHost, 1090, oxa::kTolmSockDgram);
  ASSERT_GT(far, 0);
  ASSERT_TRUE(road.BringUpLayerTwo());
  const int device = Bind(kDevice, 1091, oxa::kTolmSockDgram);
  ASSERT_GT(device, 0);

  // 300 each way (about 10 MiB) keeps a row near ten seconds under the
  // sanitizers.
  constexpr int kCount = 300;
  const std::vector<int> up = DatagramSizes(11, kCount);
  const std::vector<int> down = DatagramSizes(12, kCount);
  const sockaddr_in device_address = HostAddress(kDevice, 1091);
  const sockaddr_in far_address = HostAddress(LayerTwoRoad::kServerHost, 1090);
  // The first datagram opens the device's peer at the far socket, whose
  // answers go back to where it came from.
  auto far_read = std::async(std::launch::async, [&] {
    return ReceiveDatagrams(far, up, device_address);
  });
  auto device_sent = std::async(std::launch::async, [&] {
    return SendDatagrams(device, up, far_address);
  });
  ASSERT_EQ(std::future_status::ready, device_sent.wait_for(kDeadline));
  EXPECT_EQ(kCount, device_sent.get());
  ASSERT_EQ(std::future_status::ready, far_read.wait_for(kDeadline));
  EXPECT_EQ(kCount, far_read.get());
  auto device_read = std::async(std::launch::async, [&] {
    return ReceiveDatagrams(device, down, far_address);
  });
  auto far_sent = std::async(std::launch::async, [&] {
    return SendDatagrams(far, down, device_address);
  });
  ASSERT_EQ(std::future_status::ready, far_sent.wait_for(kDeadline));
  EXPECT_EQ(kCount, far_sent.get());
  ASSERT_EQ(std::future_status::ready, device_read.wait_for(kDeadline));
  EXPECT_EQ(kCount, device_read.get());
  for (int fd : {device, far}) EXPECT_EQ(0, tolm_close(fd));
}

// The sizes where the road has stalled: an empty datagram, records longer
// than a stream's receive window (16384, or 131072 with the large window),
// and the largest payload; each way, with what follows them.
TEST(DatagramSocketsOverLayerOneEdges, EmptyAndLongerThanTheWindowCross) {
  LayerTwoRoad road(LayerTwoRoad::Sockets::kApplicationSockets);
  ASSERT_TRUE(road.StartDevice(kDevice));
  const int far = Bind(LayerTwoRoad::kServerHost, 1090, oxa::kTolmSockDgram);
  ASSERT_GT(far, 0);
  ASSERT_TRUE(road.BringUpLayerTwo());
  const int device = Bind(kDevice, 1091, oxa::kTolmSockDgram);
  ASSERT_GT(device, 0);
  const std::vector<int> sizes = {0,     1,     16376, 16377, 0,     32000, 40000,
                                  65527, 65527, 65527, 0,     0,     131,   65527};
  const sockaddr_in device_address = HostAddress(kDevice, 1091);
  const sockaddr_in far_address = HostAddress(LayerTwoRoad::kServerHost, 1090);
  const int count = static_cast<int>(sizes.size());
  struct Way {
    int from, to;
    sockaddr_in from_address, to_address;
  };
  for (const Way& way : {Way{device, far, device_address, far_address},
                         Way{far, device, far_address, device_address}}) {
    auto read = std::async(std::launch::async,
                           [&] { return ReceiveDatagrams(way.to, sizes, way.from_address); });
    auto sent = std::async(std::launch::async,
                           [&] { return SendDatagrams(way.from, sizes, way.to_address); });
    ASSERT_EQ(std::future_status::ready, sent.wait_for(kDeadline));
    EXPECT_EQ(count, sent.get());
    ASSERT_EQ(std::future_status::ready, read.wait_for(kDeadline));
    EXPECT_EQ(count, read.get());
  }
  // A connected socket's empty send is an empty datagram too.
  ASSERT_EQ(0, tolm_connect(device, reinterpret_cast<const sockaddr*>(&far_address),
                            sizeof(far_address)));
  const std::vector<int> connected = {0, 1, 0};
  auto read = std::async(std::launch::async,
                         [&] { return ReceiveDatagrams(far, connected, device_address); });
  for (size_t i = 0; i < connected.size(); ++i) {
    const std::string bytes = Datagram(static_cast<int>(i), connected[i]);
    EXPECT_EQ(connected[i], tolm_send(device, bytes.data(), connected[i], 0));
  }
  ASSERT_EQ(std::future_status::ready, read.wait_for(kDeadline));
  EXPECT_EQ(3, read.get());
  for (int fd : {device, far}) EXPECT_EQ(0, tolm_close(fd));
}

INSTANTIATE_TEST_SUITE_P(Loss, DatagramSocketsOverLayerOne,
                         ::testing::ValuesIn(test_support::kLossRows),
                         [](const auto& info) {
                           return test_support::LossRowName(info.param);
                         });

}  // namespace
