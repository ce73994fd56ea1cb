// The read loop and the write drain on a real TUN device in the wrapper's
// namespace:
//
//   kernel socket --(oxatun0: 10.8.1.6 peer 10.8.1.5/30)--> RunTunReadLoop
//   DrainWriteQueue --(oxatun0)--> kernel socket on 10.8.1.6
#include "vpn/tun_io.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <thread>
#include <mutex>

#include "platform/default_route.h"
#include "platform/tun_device.h"
#include "platform/wakeup_event.h"
#include "support/tun_netns.h"
#include "vpn/tun_write_queue.h"

namespace net {
namespace {

using oxa_test::RunTool;

// An IPv4 UDP packet 10.8.1.5:7 -> 10.8.1.6:|port| carrying |seq| in its
// first four payload bytes; UDP checksum 0 (none), IPv4 checksum set.
std::vector<uint8_t> UdpPacket(uint16_t port, uint32_t seq, uint16_t payload) {
  // 20 bytes of IPv4 header and 8 of UDP header come before the payload.
  const uint16_t total = static_cast<uint16_t>(28 + payload);
  std::vector<uint8_t> p = {0x45, 0, static_cast<uint8_t>(total >> 8), static_cast<uint8_t>(total), 0, 1, 0, 0,
                            64, 17, 0, 0, 10, 8, 1, 5, 10, 8, 1, 6, 0, 7,
                            static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port),
                            static_cast<uint8_t>((8 + payload) >> 8), static_cast<uint8_t>(8 + payload), 0, 0};
  // The header checksum is taken while bytes 10 and 11 are still zero and is written into them
  // afterwards.
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += p[i] << 8 | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<uint8_t>(~sum >> 8);
  p[11] = static_cast<uint8_t>(~sum);
  // The filler is the low byte of |seq|, so a payload mixed up with a neighbour's shows along its
  // whole length. The first four bytes are then overwritten, so |payload| has to be at least 4.
  p.resize(total, static_cast<uint8_t>(seq));
  std::memcpy(&p[28], &seq, 4);
  return p;
}

// A socket on 10.8.1.6:|port| whose buffer holds a whole drain.
int BoundUdp(uint16_t port) {
  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int big = 64 << 20;
  // A test may write all its packets before reading one, so the socket has to hold them; the FORCE
  // variant goes past the system's usual limit.
  setsockopt(udp, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  inet_pton(AF_INET, "10.8.1.6", &at.sin_addr);
  // A failure closes the socket and gives -1, so a descriptor that is returned is bound and the
  // caller closes it.
  if (bind(udp, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0) {
    close(udp);
    return -1;
  }
  return udp;
}

class TunIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OXA_REQUIRE_TUN_NAMESPACE();
    ASSERT_EQ(RunTool({"ip", "tuntap", "add", "dev", "oxatun0", "mode", "tun"}), 0);
    ASSERT_EQ(RunTool({"ip", "addr", "add", "10.8.1.6", "peer", "10.8.1.5/30", "dev", "oxatun0"}), 0);
    ASSERT_EQ(RunTool({"ip", "link", "set", "oxatun0", "up"}), 0);
    int error = 0;
    device_ = platform::TunDevice::Open("oxatun0", &error);
    ASSERT_NE(device_, nullptr) << strerror(error);
  }
  void TearDown() override {
    // Our handle goes before the device is removed. The tool's result is not checked, because one
    // test has already deleted the device by then.
    device_.reset();
    RunTool({"ip", "link", "del", "oxatun0"});
  }

  std::shared_ptr<platform::TunDevice> device_;
  // The tests use 1 for running and 0 for stopped. It is atomic because the loop or the drain may
  // read it on another thread.
  std::atomic<int32_t> state_{1};
  TunIoCounters counters_;
};

TEST_F(TunIoTest, ReadLoopHandsEveryIpv4PacketOnAndEndsOnCancel) {
  constexpr uint16_t kProbePort = 8;
  constexpr uint16_t kBurstPort = 9;
  platform::WakeupEvent cancel;
  std::mutex mu;
  std::condition_variable cv;
  bool probe_seen = false;
  std::vector<std::vector<uint8_t>> got;
  TunReadLoop loop;
  loop.device = device_.get();
  loop.cancel_fd = cancel.fd();
  loop.state = &state_;
  loop.counters = &counters_;
  loop.on_packet = [&](const uint8_t* data, uint32_t length) {
    // 20 + 8 + 4 = 32 bytes, and byte 9 is the protocol, 17 for UDP. Other traffic that the kernel
    // sends into the device is ignored here. With a 20-byte IPv4 header the destination port is at
    // bytes 22 and 23.
    if (length != 32 || data[9] != 17) return;  // only our 4-byte UDP datagrams
    const uint16_t port = static_cast<uint16_t>(data[22] << 8 | data[23]);
    // The callback runs on the loop's thread while the test reads the same variables, so both
    // sides take |mu|.
    std::lock_guard<std::mutex> hold(mu);
    if (port == kProbePort) probe_seen = true;
    if (port == kBurstPort) got.emplace_back(data, data + length);
    cv.notify_all();
  };
  std::future<TunReadLoopEnd> end = std::async(std::launch::async, [&] { return RunTunReadLoop(loop); });
  // Whatever ends the test, the loop is cancelled first, so the future's
  // destructor never waits on a loop that is still reading.
  struct CancelOnExit {
    // Declared after the future, so it is destroyed first, also when an ASSERT returns early.
    platform::WakeupEvent* event;
    ~CancelOnExit() { event->Signal(); }
  } cancel_on_exit{&cancel};

  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(udp, 0);
  struct CloseOnExit {
    int fd;
    ~CloseOnExit() { close(fd); }
  } close_on_exit{udp};
  auto send_to = [udp](uint16_t port, uint32_t seq) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "10.8.1.5", &to.sin_addr);
    return sendto(udp, &seq, sizeof(seq), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  };
  // The kernel activates a device's queueing discipline asynchronously after
  // the carrier comes up, and drops what is sent before that; a probe seen by
  // the loop shows the path carries packets.
  {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::unique_lock<std::mutex> hold(mu);
    while (!probe_seen) {
      // Released while sending, so that the callback can record a probe in the meantime.
      hold.unlock();
      ASSERT_EQ(send_to(kProbePort, 0), 4);
      hold.lock();
      // An earlier probe may have been dropped, so another goes out after every 100 ms of silence
      // until the deadline.
      cv.wait_for(hold, std::chrono::milliseconds(100), [&] { return probe_seen; });
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no probe came through the device";
    }
  }
  constexpr uint32_t kBurst = 50;
  // The burst has its own port, so a probe that arrives late cannot be counted as part of it.
  for (uint32_t seq = 0; seq < kBurst; ++seq) ASSERT_EQ(send_to(kBurstPort, seq), 4);
  {
    std::unique_lock<std::mutex> hold(mu);
    ASSERT_TRUE(cv.wait_for(hold, std::chrono::seconds(10), [&] { return got.size() >= kBurst; }))
        << got.size() << " of " << kBurst << " arrived";
    ASSERT_EQ(got.size(), kBurst);
    for (uint32_t seq = 0; seq < kBurst; ++seq) {
      uint32_t carried;
      // Byte 28 is where the payload starts. Comparing it with the index checks the order as well
      // as the contents.
      std::memcpy(&carried, &got[seq][28], 4);
      EXPECT_EQ(carried, seq);
    }
  }
  cancel.Signal();
  ASSERT_EQ(end.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(end.get(), TunReadLoopEnd::kCancelled);
  // At least, not exactly: the probes pass through the loop too.
  EXPECT_GE(counters_.packets_read.load(), kBurst);
}

TEST_F(TunIoTest, ReadLoopReportsTheDeviceLostAndAStoppedStateAtOnce) {
  platform::WakeupEvent cancel;
  TunReadLoop loop;
  loop.device = device_.get();
  loop.cancel_fd = cancel.fd();
  loop.state = &state_;
  loop.counters = &counters_;
  loop.on_packet = [](const uint8_t*, uint32_t) {};
  // Set before the call, which runs on this thread with no cancel signalled, so the loop has to
  // notice the state by itself in order to return.
  state_ = 0;
  EXPECT_EQ(RunTunReadLoop(loop), TunReadLoopEnd::kStopped);
  state_ = 1;
  std::future<TunReadLoopEnd> end = std::async(std::launch::async, [&] { return RunTunReadLoop(loop); });
  // Deleting the device under the open handle is the only thing that ends this second run, as the
  // cancel event stays silent and the state is back to 1.
  ASSERT_EQ(RunTool({"ip", "link", "del", "oxatun0"}), 0);
  ASSERT_EQ(end.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(end.get(), TunReadLoopEnd::kDeviceLost);
}

TEST_F(TunIoTest, DrainWritesEveryQueuedPacketIntactAndNothingAfterStop) {
  const int udp = BoundUdp(5353);
  ASSERT_GE(udp, 0);
  auto queue = std::make_unique<TunWriteQueue>();
  constexpr uint32_t kPackets = 500;
  for (uint32_t seq = 0; seq < kPackets; ++seq) {
    // The payloads grow from 64 to 563 bytes over the 500 packets, so the queue handles a
    // different size each time.
    const std::vector<uint8_t> p = UdpPacket(5353, seq, static_cast<uint16_t>(64 + seq % 900));
    ASSERT_EQ(queue->Push(p.data(), static_cast<uint16_t>(p.size())), TunWriteQueue::PushResult::kQueued);
  }
  // Runs to the end on this thread before anything is received, so all 500 datagrams wait in the
  // socket's buffer.
  DrainWriteQueue(queue.get(), device_.get(), state_, &counters_);
  EXPECT_TRUE(queue->empty());
  EXPECT_EQ(counters_.packets_written.load(), kPackets);
  EXPECT_EQ(counters_.write_errors.load(), 0u);
  for (uint32_t seq = 0; seq < kPackets; ++seq) {
    uint8_t got[2000];
    pollfd p{udp, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << seq;
    const ssize_t n = recv(udp, got, sizeof(got), 0);
    // Each recv returns one datagram, so its size shows that packets were neither merged nor cut,
    // and the order follows from |seq|.
    ASSERT_EQ(n, static_cast<ssize_t>(64 + seq % 900)) << seq;
    const std::vector<uint8_t> want = UdpPacket(5353, seq, static_cast<uint16_t>(n));
    // The socket delivers the payload alone, so the expected packet is compared from byte 28.
    EXPECT_EQ(std::memcmp(got, want.data() + 28, static_cast<size_t>(n)), 0) << seq;
  }
  // Stopped: queued packets stay queued and nothing is written.
  const std::vector<uint8_t> late = UdpPacket(5353, 9999, 64);
  ASSERT_EQ(queue->Push(late.data(), static_cast<uint16_t>(late.size())), TunWriteQueue::PushResult::kQueued);
  state_ = 0;
  DrainWriteQueue(queue.get(), device_.get(), state_, &counters_);
  // The packet left in the queue and the unchanged counter show that the drain checks the state
  // before writing.
  EXPECT_EQ(queue->size(), 1u);
  EXPECT_EQ(counters_.packets_written.load(), kPackets);
  uint8_t none[100];
  // The loop above received everything written earlier, so a datagram here could only be the late
  // one.
  EXPECT_EQ(recv(udp, none, sizeof(none), MSG_DONTWAIT), -1);
  close(udp);
}

TEST_F(TunIoTest, AWrapOntoQueuedBytesDropsAndTheRestArriveIntact) {
  const int udp = BoundUdp(5354);
  ASSERT_GE(udp, 0);
  // With the writer held, 1,400-byte packets fill the arena; the first that
  // would wrap onto packet 0 and all after it are dropped.
  auto queue = std::make_unique<TunWriteQueue>();
  constexpr uint32_t kPackets = 7400;
  // With the 28 header bytes each packet is exactly 1,400 bytes, which makes the arena's capacity
  // a plain division.
  constexpr uint16_t kPayload = 1400 - 28;
  std::vector<uint32_t> queued;
  for (uint32_t seq = 0; seq < kPackets; ++seq) {
    const std::vector<uint8_t> p = UdpPacket(5354, seq, kPayload);
    // Remembers which packets were accepted, as only these may arrive later.
    if (queue->Push(p.data(), 1400) == TunWriteQueue::PushResult::kQueued) queued.push_back(seq);
  }
  // Rounds down: a rest at the arena's end that is shorter than 1,400 bytes cannot take a packet.
  // Nothing is drained during the pushes, so no room comes free.
  const uint32_t fit = TunWriteQueue::kArenaSize / 1400;
  EXPECT_EQ(queued.size(), fit);
  EXPECT_EQ(queue->arena_drops(), kPackets - fit);
  // Drains on its own thread, so the socket is emptied while packets are still being written.
  std::thread drain([&] { DrainWriteQueue(queue.get(), device_.get(), state_, &counters_); });
  for (uint32_t seq : queued) {
    uint8_t got[2000];
    pollfd p{udp, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << seq;
    ASSERT_EQ(recv(udp, got, sizeof(got), 0), kPayload) << seq;
    const std::vector<uint8_t> want = UdpPacket(5354, seq, kPayload);
    ASSERT_EQ(std::memcmp(got, want.data() + 28, kPayload), 0) << seq;
  }
  // Joined before the counter is read, so the last write has been counted.
  drain.join();
  EXPECT_EQ(counters_.packets_written.load(), fit);
  close(udp);
}

}  // namespace
}  // namespace net
