// How a device's stream socket ends over a real layer two on a real layer
// one (the road of tests/support/l2_road.h, the application sockets'
// managers at both ends, driven through the tolm_* calls): a connect to a
// port nobody listens on, the far side's close after its last bytes, the
// far side's connection reset during a transfer, and a far side that dies. Blocking calls run
// on threads of their own with receive time-outs, so a socket that never
// ends fails the row instead of hanging it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "appsocket/socket_buffer_pool.h"
#include "appsocket/socket_buffer_scheduler.h"
#include "appsocket/tolm_base_socket_if.h"
#include "appsocket/tolm_socket_agent.h"
#include "appsocket/tolm_socket_manager.h"
#include "engine/registered_parameters.h"
#include "engine/util/tolm_socket_calls.h"
#include "quic/session/quic_session_test_tools.h"
#include "support/impairment_relay.h"
#include "support/l2_road.h"

namespace {

using test_support::HostAddress;
using test_support::Impairment;
using test_support::LayerTwoRoad;
using Pattern = net::test::RecordingVisitor;

constexpr auto kDeadline = std::chrono::seconds(60);
constexpr uint32_t kDevice = 5001;
constexpr uint16_t kPort = 80;

std::shared_ptr<net::TolmBaseSocketIf> SocketOf(int fd) {
  return net::TolmSocketAgent::GetInstance()->GetSocketObj(fd);
}

// A blocking receive on |fd| gives up after |seconds| with EAGAIN.
void SetReceiveTimeout(int fd, int seconds) {
  const int32_t timeout[2] = {seconds, 0};
  ASSERT_EQ(0, tolm_setsockopt(fd, oxa::kTolmSolSocket, oxa::kTolmSoRcvTimeo, timeout,
                               sizeof(timeout)));
}

using test_support::SendPattern;

// What a reader saw: the bytes that matched the pattern in order, and the
// result and errno of the read that ended it.
struct ReadEnd {
  uint64_t bytes = 0;
  int last = 1;
  int error = 0;
};

// Reads until a read returns 0 or fails (or, with |limit|, until that many
// bytes arrived).
ReadEnd ReadToEnd(int fd, uint64_t limit = UINT64_MAX) {
  char buffer[64 << 10];
  ReadEnd end;
  while (end.bytes < limit) {
    const int n = tolm_recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) {
      end.last = n;
      end.error = n < 0 ? errno : 0;
      return end;
    }
    for (int i = 0; i < n; ++i) {
      if (buffer[i] != Pattern::PatternByte(end.bytes)) {
        end.last = -2;  // out of order or corrupted
        return end;
      }
      ++end.bytes;
    }
  }
  return end;
}

// A device socket connected to the far listener on S:80 and the far socket
// that accepted it.
struct Pair {
  int listener = -1;
  int device = -1;
  int far = -1;
};

// Each test's device has a host id of its own: a released device leaves
// nothing behind that the next would resume. |before_layer_two| runs once
// layer one is up.
void Connect(LayerTwoRoad* road, uint32_t host, const Impairment* impairment, uint64_t seed,
             Pair* pair, const std::function<void()>& before_layer_two = {}) {
  ASSERT_TRUE(road->StartDevice(host, impairment, seed));
  if (before_layer_two) before_layer_two();
  pair->listener = test_support::BoundSocket(LayerTwoRoad::kServerHost, kPort, oxa::kTolmSockStream);
  ASSERT_GT(pair->listener, 0);
  ASSERT_EQ(0, tolm_listen(pair->listener, 4));
  ASSERT_TRUE(road->BringUpLayerTwo());
  pair->device = test_support::BoundSocket(host, 0, oxa::kTolmSockStream);
  ASSERT_GT(pair->device, 0);
  const int listener = pair->listener;
  auto accepted = std::async(std::launch::async, [listener] {
    return tolm_accept(listener, nullptr, nullptr);
  });
  sockaddr_in target = HostAddress(LayerTwoRoad::kServerHost, kPort);
  ASSERT_EQ(0, tolm_connect(pair->device, reinterpret_cast<const sockaddr*>(&target),
                            sizeof(target)));
  ASSERT_EQ(std::future_status::ready, accepted.wait_for(kDeadline));
  pair->far = accepted.get();
  ASSERT_GT(pair->far, 0);
}

// The device connects to S:81, where nobody listens. The far manager
// refuses the request; the device's socket learns it through its stream and
// ends, and the far side keeps nothing of it.
TEST(StreamRowsOverLayerOne, AConnectToAPortNobodyListensOnEnds) {
  LayerTwoRoad road(LayerTwoRoad::Sockets::kApplicationSockets);
  ASSERT_TRUE(road.StartDevice(kDevice));
  ASSERT_TRUE(road.BringUpLayerTwo());
  std::shared_ptr<net::TolmSocketManager> far = road.ServerSocketManager();
  ASSERT_NE(far, nullptr);
  const int free_before = net::TolmSocketAgent::GetInstance()->free_descriptors();

  const int device = test_support::BoundSocket(kDevice, 0, oxa::kTolmSockStream);
  ASSERT_GT(device, 0);
  SetReceiveTimeout(device, 30);
  sockaddr_in target = HostAddress(LayerTwoRoad::kServerHost, 81);
  // The connect reports success before the far side answers.
  ASSERT_EQ(0, tolm_connect(device, reinterpret_cast<const sockaddr*>(&target), sizeof(target)));
  const uint32_t stream = static_cast<uint32_t>(tolm_get_socket_stream_id(device));
  ASSERT_GE(stream, 256u);

  char byte;
  EXPECT_EQ(0, tolm_recv(device, &byte, 1, 0)) << "errno " << errno;
  EXPECT_TRUE(SocketOf(device)->IsClosing());
  EXPECT_EQ(-1, tolm_send(device, "x", 1, 0));
  EXPECT_EQ(EPIPE, errno);

  road.Settle();
  EXPECT_EQ(0u, far->connect_request_count());
  EXPECT_FALSE(road.ServerHoldsStream(stream));
  // Only the device's own socket holds a descriptor.
  EXPECT_EQ(free_before - 1, net::TolmSocketAgent::GetInstance()->free_descriptors());
  EXPECT_EQ(0, tolm_close(device));
}

// The far side writes, reads what the device sent, and closes. The device
// reads every byte, then the end; the socket is close-waiting and refuses
// sends.
struct PeerCloseRow {
  const char* name;
  uint32_t host;
  double loss;
  uint64_t seed;
  uint64_t far_bytes;
  uint64_t device_bytes;
};

// More than a descriptor's receive budget (512000 bytes) makes the device's
// receive ring pause and refill from the stream after the close arrived.
constexpr PeerCloseRow kPeerCloseRows[] = {
    {"HalfCloseAfterReadingAll", kDevice + 1, 0, 1, 1 << 20, 256 << 10},
    {"WriteAndCloseAtOnceUnderLoss", kDevice + 2, 0.05, 3, 256 << 10, 0},
};

class PeerCloseOverLayerOne : public ::testing::TestWithParam<PeerCloseRow> {};

TEST_P(PeerCloseOverLayerOne, TheDeviceReadsEveryByteThenTheEnd) {
  const PeerCloseRow& row = GetParam();
  oxa::param::system_fetch_tcp().set_value(1);
  LayerTwoRoad road(LayerTwoRoad::Sockets::kApplicationSockets);
  Impairment impairment;
  impairment.drop = row.loss;
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(Connect(&road, row.host, &impairment, row.seed, &pair));
  SetReceiveTimeout(pair.device, 60);

  const int device = pair.device;
  const int far = pair.far;
  auto device_read = std::async(std::launch::async, [device] { return ReadToEnd(device); });
  auto device_sent =
      std::async(std::launch::async, [device, &row] { return SendPattern(device, row.device_bytes); });
  auto far_done = std::async(std::launch::async, [far, &row] {
    const uint64_t sent = SendPattern(far, row.far_bytes);
    const ReadEnd read = ReadToEnd(far, row.device_bytes);
    const int closed = tolm_close(far);
    return sent == row.far_bytes && read.bytes == row.device_bytes && closed == 0;
  });
  ASSERT_EQ(std::future_status::ready, device_sent.wait_for(kDeadline));
  EXPECT_EQ(row.device_bytes, device_sent.get());
  ASSERT_EQ(std::future_status::ready, far_done.wait_for(kDeadline));
  EXPECT_TRUE(far_done.get());
  ASSERT_EQ(std::future_status::ready, device_read.wait_for(kDeadline));
  const ReadEnd end = device_read.get();
  EXPECT_EQ(row.far_bytes, end.bytes);
  EXPECT_EQ(0, end.last) << "errno " << end.error;

  // The end stays reported, and sends are refused.
  char byte;
  EXPECT_EQ(0, tolm_recv(device, &byte, 1, 0));
  EXPECT_TRUE(SocketOf(device)->IsClosing());
  EXPECT_EQ(-1, tolm_send(device, "x", 1, 0));
  EXPECT_EQ(EPIPE, errno);
  for (int fd : {device, pair.listener}) EXPECT_EQ(0, tolm_close(fd));
}

// The application server ends the device's layer-two connection while bytes
// flow both ways, in the middle of the transfer:
// - reset: it sends the connection close, and each node resets its driver.
//   The close is one packet, sent once: should the loaded road drop it, the
//   device's layer-two time-out resets its node the same way;
// - peer death: it goes without a word, and the device learns of it by that
//   time-out alone (ten times the connection time-out plus 2 s, 302 s by
//   default: scaled down to 12 s, the least whole seconds allow).
// Both sockets end (the device's peer-closed, or timed out after a silent
// end), their send rings are freed, their closes delete nothing twice
// (ASan), and no request, pool budget or registered socket is left.
struct ServerEndRow {
  const char* name;
  uint32_t host;
  bool tell_device;
};

constexpr ServerEndRow kServerEndRows[] = {
    {"Reset", kDevice + 3, true},
    {"PeerDeath", kDevice + 4, false},
};

class ServerEndOverLayerOne : public ::testing::TestWithParam<ServerEndRow> {
 protected:
  // Only layer two's time-out is scaled down: layer one is up before.
  static void ScaleDownLayerTwoTimeOut() {
    oxa::param::system_quic_connection_timeout_ue().set_value(1);
  }
  void TearDown() override { oxa::param::system_quic_connection_timeout_ue().set_value(timeout_); }

 private:
  const int timeout_ = oxa::param::system_quic_connection_timeout_ue().value();
};

TEST_P(ServerEndOverLayerOne, BothSocketsEndWithinTheLayerTwoTimeOut) {
  const ServerEndRow& row = GetParam();
  LayerTwoRoad road(LayerTwoRoad::Sockets::kApplicationSockets);
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(Connect(&road, row.host, nullptr, 0, &pair, &ScaleDownLayerTwoTimeOut));
  const int device = pair.device;
  const int far = pair.far;
  SetReceiveTimeout(device, 60);
  SetReceiveTimeout(far, 60);
  // The transfer runs: a first part arrived whole.
  constexpr uint64_t kFirst = 256 << 10;
  ASSERT_EQ(kFirst, SendPattern(device, kFirst));
  ASSERT_EQ(kFirst, ReadToEnd(far, kFirst).bytes);

  constexpr uint64_t kBulk = 64 << 20;
  auto device_sent = std::async(std::launch::async, [device] { return SendPattern(device, kBulk); });
  auto far_sent = std::async(std::launch::async, [far] { return SendPattern(far, kBulk); });
  auto device_read = std::async(std::launch::async, [device] { return ReadToEnd(device); });
  auto far_read = std::async(std::launch::async, [far] { return ReadToEnd(far); });
  ASSERT_TRUE(road.EndServerConnection(row.tell_device));

  for (auto* sent : {&device_sent, &far_sent}) {
    ASSERT_EQ(std::future_status::ready, sent->wait_for(kDeadline));
    EXPECT_LT(sent->get(), kBulk);
  }
  for (auto* read : {&device_read, &far_read}) {
    ASSERT_EQ(std::future_status::ready, read->wait_for(kDeadline));
    const ReadEnd end = read->get();
    EXPECT_EQ(0, end.last) << "errno " << end.error;
  }
  for (int fd : {device, far}) {
    const int status = SocketOf(fd)->GetSocketStatus();
    EXPECT_TRUE(status == net::kSocketCloseWaiting ||
                (fd == device && !row.tell_device && status == net::kSocketConnectionTimeout))
        << "descriptor " << fd << " status " << status;
    EXPECT_EQ(0, SocketOf(fd)->GetUnsentBytes());
    EXPECT_EQ(-1, tolm_send(fd, "x", 1, 0));
    EXPECT_EQ(EPIPE, errno);
  }
  std::shared_ptr<net::TolmSocketManager> managers[] = {road.DeviceSocketManager(),
                                                        road.ServerSocketManager()};
  for (int fd : {device, far, pair.listener}) EXPECT_EQ(0, tolm_close(fd));
  road.Settle();
  EXPECT_EQ(0u, road.ServerSocketManager()->connect_request_count());
  for (const std::shared_ptr<net::TolmSocketManager>& manager : managers) {
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(0u, manager->scheduler()->pool()->total_recv_consumed_buffer()) << manager->name();
    EXPECT_EQ(0u, manager->scheduler()->pool()->socket_count()) << manager->name();
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ServerEndOverLayerOne, ::testing::ValuesIn(kServerEndRows),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Rows, PeerCloseOverLayerOne, ::testing::ValuesIn(kPeerCloseRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
