// A far application that does not read holds its sender back: over the road
// of tests/support/l2_road.h, a device socket writes to a far socket whose
// application reads nothing until the sender stalls. The bytes held on the
// way (the far socket's receive buffer, the device's send ring, both QUIC
// streams) stay within their caps; once reading starts, everything sent
// arrives, whole and in order.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "appsocket/ryl_l2_stream_driver_adapter.h"
#include "appsocket/socket_buffer_pool.h"
#include "appsocket/socket_buffer_scheduler.h"
#include "appsocket/tolm_base_socket.h"
#include "appsocket/tolm_datagram_socket.h"
#include "appsocket/tolm_socket_agent.h"
#include "appsocket/tolm_socket_manager.h"
#include "base/bind.h"
#include "base/location.h"
#include "base/message_loop.h"
#include "base/waitable_event.h"
#include "engine/util/tolm_socket_calls.h"
#include "quic/session/quic_session_test_tools.h"
#include "quic/session/ryl_quic_data_stream.h"
#include "support/l2_road.h"
#include "tolm/tolm_socket_node.h"

namespace {

using net::IPEndPoint;
using test_support::HostAddress;
using test_support::LayerTwoRoad;
using Pattern = net::test::RecordingVisitor;

constexpr auto kDeadline = std::chrono::seconds(120);
constexpr uint32_t kDevice = 5001;
// A sender that stays unwritable this long has stalled: nothing on the way
// moves while the far application does not read.
constexpr int kStallMs = 1500;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Still far above every cap on the way (about 1.3 MB in all).
constexpr uint64_t kStreamBytes = uint64_t{16} << 20;
#else
constexpr uint64_t kStreamBytes = uint64_t{64} << 20;
#endif

std::shared_ptr<net::TolmBaseSocket> SocketOf(int fd) {
  return std::dynamic_pointer_cast<net::TolmBaseSocket>(
      net::TolmSocketAgent::GetInstance()->GetSocketObj(fd));
}

// Runs |work| on |loop| and waits for it.
void OnLoop(base::MessageLoop* loop, const std::function<void()>& work) {
  base::WaitableEvent done;
  loop->PostTask(FROM_HERE, base::BindOnce(
                                [](const std::function<void()>* w, base::WaitableEvent* e) {
                                  (*w)();
                                  e->Signal();
                                },
                                &work, &done));
  done.Wait();
}

// The QUIC stream of (connection, stream) at |manager|'s node; on its loop.
net::RylQuicDataStream* StreamOf(net::TolmSocketManager& manager, uint64_t connection_id,
                                 uint32_t stream_id) {
  auto* adapter =
      dynamic_cast<net::RylL2StreamDriverAdapter*>(manager.GetStreamDriver(connection_id));
  return adapter == nullptr ? nullptr : adapter->node()->GetStream(stream_id);
}

// Waits up to kStallMs for |fd| to turn writable; false when it stays not.
bool WaitWritable(int fd) {
  oxa::TolmFdSet write{fd};
  timeval timeout{kStallMs / 1000, (kStallMs % 1000) * 1000};
  return tolm_select(fd + 1, nullptr, &write, nullptr, &timeout) > 0;
}

struct Held {
  uint64_t far_received = 0;     // the far pool's counter
  uint32_t far_cap = 0;          // the far socket's per-descriptor cap
  int device_unsent = 0;         // the device's send ring
  uint64_t far_stream_buffered = 0;
  uint64_t far_stream_window = 0;
  size_t device_stream_queued = 0;
};

class SlowReader : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(road_.StartDevice(kDevice));
  }
  LayerTwoRoad road_{LayerTwoRoad::Sockets::kApplicationSockets};
};

// The stream socket: the device writes while the far application sleeps on
// its socket; every sample on the way stays within its cap, the sends stall
// with EAGAIN (the socket took nothing), and once the far side reads all the
// bytes arrive in order.
TEST_F(SlowReader, StreamSenderStallsWithinTheCapsThenEverythingArrives) {
  const int listener = test_support::BoundSocket(LayerTwoRoad::kServerHost, 80,
                                                 oxa::kTolmSockStream);
  ASSERT_GT(listener, 0);
  ASSERT_EQ(0, tolm_listen(listener, 4));
  ASSERT_TRUE(road_.BringUpLayerTwo());
  const int device = test_support::BoundSocket(kDevice, 0, oxa::kTolmSockStream);
  ASSERT_GT(device, 0);
  auto accepted = std::async(std::launch::async, [listener] {
    return tolm_accept(listener, nullptr, nullptr);
  });
  sockaddr_in target = HostAddress(LayerTwoRoad::kServerHost, 80);
  ASSERT_EQ(0, tolm_connect(device, reinterpret_cast<const sockaddr*>(&target), sizeof(target)));
  ASSERT_EQ(std::future_status::ready, accepted.wait_for(kDeadline));
  const int far = accepted.get();
  ASSERT_GT(far, 0);
  std::shared_ptr<net::TolmBaseSocket> device_socket = SocketOf(device);
  std::shared_ptr<net::TolmBaseSocket> far_socket = SocketOf(far);
  ASSERT_TRUE(device_socket && far_socket);
  std::shared_ptr<net::TolmSocketManager> far_manager = far_socket->manager();
  std::shared_ptr<net::TolmSocketManager> device_manager = device_socket->manager();
  ASSERT_TRUE(far_manager && device_manager);

  auto sample = [&] {
    Held held;
    held.far_received = far_manager->scheduler()->pool()->total_recv_consumed_buffer();
    held.far_cap = far_manager->scheduler()->pool()->max_recv_buffer_per_fd();
    held.device_unsent = device_socket->GetUnsentBytes();
    OnLoop(far_socket->message_loop(), [&] {
      if (auto* s = StreamOf(*far_manager, far_socket->connection_id(), far_socket->GetStreamId())) {
        held.far_stream_buffered = s->sequencer()->num_bytes_buffered();
        held.far_stream_window = s->flow_controller()->receive_window_size();
      }
    });
    OnLoop(device_socket->message_loop(), [&] {
      if (auto* s = StreamOf(*device_manager, device_socket->connection_id(),
                             device_socket->GetStreamId()))
        held.device_stream_queued = s->queued_data_count();
    });
    return held;
  };
  auto within_caps = [](const Held& held) {
    EXPECT_LE(held.far_received, held.far_cap);
    EXPECT_LE(held.far_cap, net::kMaxRecvBufferPerFd);
    EXPECT_LE(held.device_unsent, static_cast<int>(net::kMaxSocketSendBuffer));
    EXPECT_LE(held.far_stream_buffered, held.far_stream_window);
    // Bytes the stream's window did not let out are never queued in it.
    EXPECT_EQ(0u, held.device_stream_queued);
  };

  char buffer[64 << 10];
  uint64_t sent = 0;
  bool stalled = false;
  int blocked_sends = 0;
  while (!stalled && sent < kStreamBytes) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof(buffer), kStreamBytes - sent));
    for (size_t i = 0; i < n; ++i) buffer[i] = Pattern::PatternByte(sent + i);
    const int taken = tolm_send(device, buffer, static_cast<int>(n), oxa::kTolmMsgDontWait);
    if (taken > 0) {
      sent += static_cast<uint64_t>(taken);
      continue;
    }
    ASSERT_EQ(-1, taken);
    ASSERT_EQ(EAGAIN, errno);
    ++blocked_sends;
    within_caps(sample());
    stalled = !WaitWritable(device);
  }
  ASSERT_TRUE(stalled) << "the whole transfer went out to a far side that does not read";
  EXPECT_GT(blocked_sends, 0);
  const Held held = sample();
  within_caps(held);
  // Everything the sender got rid of is held on the way, within the caps.
  EXPECT_GT(held.far_received, 0u);
  EXPECT_LT(sent, uint64_t{4} << 20);

  auto read = std::async(std::launch::async, [far] {
    char in[64 << 10];
    uint64_t received = 0;
    while (received < kStreamBytes) {
      const int n = tolm_recv(far, in, sizeof(in), 0);
      if (n <= 0) break;
      for (int i = 0; i < n; ++i, ++received)
        if (in[i] != Pattern::PatternByte(received)) return received;
    }
    return received;
  });
  while (sent < kStreamBytes) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof(buffer), kStreamBytes - sent));
    for (size_t i = 0; i < n; ++i) buffer[i] = Pattern::PatternByte(sent + i);
    const int taken = tolm_send(device, buffer, static_cast<int>(n), 0);
    ASSERT_GT(taken, 0);
    sent += static_cast<uint64_t>(taken);
  }
  ASSERT_EQ(std::future_status::ready, read.wait_for(kDeadline));
  EXPECT_EQ(kStreamBytes, read.get());
  within_caps(sample());
  for (int fd : {device, far, listener}) EXPECT_EQ(0, tolm_close(fd));
}

// The datagram socket, in two rows: small datagrams, so that the ring's
// 1023 nodes bound the far peer before its bytes do, and large ones, so that
// the byte caps bind (the far descriptor's receive cap, the device's send
// ring). Each datagram is sent until its SendTo returns its length; once the
// far side reads, each arrives once, in order.
struct DatagramRow {
  const char* name;
  int smallest;
  int largest;
  int count;
  bool ring_fills;  // the ring's node count binds before the bytes
};

class SlowDatagramReader : public SlowReader,
                           public ::testing::WithParamInterface<DatagramRow> {};

TEST_P(SlowDatagramReader, SenderStallsWithinTheCapsThenEveryDatagramArrivesOnce) {
  const DatagramRow& row = GetParam();
  const int far = test_support::BoundSocket(LayerTwoRoad::kServerHost, 1090,
                                            oxa::kTolmSockDgram);
  ASSERT_GT(far, 0);
  ASSERT_TRUE(road_.BringUpLayerTwo());
  const int device = test_support::BoundSocket(kDevice, 1091, oxa::kTolmSockDgram);
  ASSERT_GT(device, 0);
  const sockaddr_in device_address = HostAddress(kDevice, 1091);
  const sockaddr_in far_address = HostAddress(LayerTwoRoad::kServerHost, 1090);
  std::shared_ptr<net::TolmBaseSocket> far_base = SocketOf(far);
  std::shared_ptr<net::TolmBaseSocket> device_base = SocketOf(device);
  ASSERT_TRUE(far_base && device_base);
  auto* far_socket = dynamic_cast<net::TolmDatagramSocket*>(far_base.get());
  ASSERT_NE(far_socket, nullptr);
  std::shared_ptr<net::TolmSocketManager> far_manager = far_base->manager();
  ASSERT_TRUE(far_manager);
  net::TolmSocketBufferPool* far_pool = far_manager->scheduler()->pool();

  std::mt19937 rng(7);
  std::uniform_int_distribution<int> size_of(row.smallest, row.largest);
  std::vector<int> sizes;
  for (int i = 0; i < row.count; ++i) sizes.push_back(size_of(rng));
  auto datagram = [&sizes](int index) {
    std::string bytes(static_cast<size_t>(sizes[static_cast<size_t>(index)]), '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = Pattern::PatternByte(uint64_t{7919} * static_cast<uint64_t>(index) + i);
    return bytes;
  };
  IPEndPoint device_endpoint;
  ASSERT_TRUE(device_endpoint.FromSockAddr(reinterpret_cast<const sockaddr*>(&device_address),
                                           sizeof(device_address)));
  // The peer table is locked; the ring's size, the pool's counters and the
  // send ring's bytes are atomic snapshots.
  auto ring_size = [&] {
    std::shared_ptr<net::UdpConnectionInfo> peer = far_socket->GetConnInfoByAddr(device_endpoint);
    return peer ? static_cast<size_t>(peer->recv_ring().size()) : size_t{0};
  };
  auto* device_socket = dynamic_cast<net::TolmDatagramSocket*>(device_base.get());
  ASSERT_NE(device_socket, nullptr);
  std::shared_ptr<net::TolmSocketManager> device_manager = device_base->manager();
  ASSERT_TRUE(device_manager);
  IPEndPoint far_endpoint;
  ASSERT_TRUE(far_endpoint.FromSockAddr(reinterpret_cast<const sockaddr*>(&far_address),
                                        sizeof(far_address)));
  // The device peer's send ring, kept under its inner descriptor.
  auto device_unsent = [&] {
    std::shared_ptr<net::UdpConnectionInfo> peer = device_socket->GetConnInfoByAddr(far_endpoint);
    return peer ? device_manager->scheduler()->GetConsumedWriteBufferSize(peer->protocol_runtime(),
                                                                          peer->inner_fd())
                : 0u;
  };
  auto within_caps = [&] {
    EXPECT_LE(ring_size(), net::kMaxRingNodes);
    EXPECT_LE(far_pool->total_recv_consumed_buffer(), far_pool->max_recv_buffer_per_fd());
    EXPECT_LE(device_unsent(), net::kMaxSocketSendBuffer);
  };

  int next = 0;
  bool stalled = false;
  auto send_next = [&](int flags) {
    const std::string bytes = datagram(next);
    return tolm_sendto(device, bytes.data(), static_cast<int>(bytes.size()), flags,
                       reinterpret_cast<const sockaddr*>(&far_address), sizeof(far_address));
  };
  while (!stalled && next < row.count) {
    const int n = send_next(oxa::kTolmMsgDontWait);
    if (n == sizes[static_cast<size_t>(next)]) {
      ++next;
      continue;
    }
    ASSERT_EQ(-1, n);
    ASSERT_EQ(EAGAIN, errno);
    within_caps();
    stalled = !WaitWritable(device);
  }
  ASSERT_TRUE(stalled) << "every datagram went out to a far side that does not read";
  within_caps();
  if (row.ring_fills) {
    EXPECT_EQ(net::kMaxRingNodes, ring_size());
  }
  // The sender stalled with bytes in its send ring and at the far peer.
  EXPECT_GT(device_unsent(), 0u);
  EXPECT_GT(far_pool->total_recv_consumed_buffer(), 0u);
  EXPECT_LT(next, row.count);

  auto read = std::async(std::launch::async, [&] {
    std::string in(65536, '\0');
    for (int i = 0; i < row.count; ++i) {
      sockaddr_in source{};
      int length = sizeof(source);
      const int n = tolm_recvfrom(far, in.data(), static_cast<int>(in.size()), 0,
                                  reinterpret_cast<sockaddr*>(&source), &length);
      if (n != sizes[static_cast<size_t>(i)] ||
          in.compare(0, static_cast<size_t>(n), datagram(i)) != 0 ||
          source.sin_port != device_address.sin_port)
        return i;
      within_caps();
    }
    return row.count;
  });
  while (next < row.count) {
    ASSERT_EQ(sizes[static_cast<size_t>(next)], send_next(0));
    ++next;
  }
  ASSERT_EQ(std::future_status::ready, read.wait_for(kDeadline));
  EXPECT_EQ(row.count, read.get());
  // Nothing more came: each arrived exactly once.
  char extra[16];
  EXPECT_EQ(-1, tolm_recvfrom(far, extra, sizeof(extra), oxa::kTolmMsgDontWait, nullptr, nullptr));
  EXPECT_EQ(EAGAIN, errno);
  EXPECT_EQ(0u, far_pool->total_recv_consumed_buffer());
  for (int fd : {device, far}) EXPECT_EQ(0, tolm_close(fd));
}

// Device send ring: at most 367001 bytes; far receive cap: 512000.
constexpr DatagramRow kDatagramRows[] = {
    {"Small", 0, 400, 6000, true},
    {"Large", 30000, 65527, 300, false},
};
INSTANTIATE_TEST_SUITE_P(Sizes, SlowDatagramReader, ::testing::ValuesIn(kDatagramRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
