/*
 * Runs the low port, which carries layer-two UDP packets inside layer-one streams, on two real
 * loops with the stream writes recorded. Inbound packets are routed by the connection id in their
 * bytes to a descriptor, which hears a data event on its own loop and is then read. Outbound
 * packets are queued by the sender, and a drain on the layer-one loop writes them as numbered
 * records; a descriptor that was refused hears a can-write event later. Since work crosses loops
 * as posted tasks, tests call Settle() or wait for an event before they check a result, and hold a
 * loop to fix the order of a race.
 */
#include "tolm/tolm_socket_low_port.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/bind.h"
#include "base/message_loop.h"
#include "base/waitable_event.h"
#include "engine/report_control.h"
#include "epoll/epoll_loop_thread_pool.h"
#include "epoll/epoll_module.h"
#include "epoll_test_support.h"
#include "quic/core/framed_record.h"
#include "quic/session/ryl_session_test_util.h"
#include "tolm/tolm_socket_base.h"
#include "tolm/tolm_socket_node.h"
#include "transport/quic_engine.h"
#include "transport/ryl_quic_socket_system.h"

namespace net {
namespace {

using epoll_test::LogCapture;
using epoll_test::RunOn;

// What a layer-two client hears on its descriptors.
class EventRecorder {
 public:
  // Registration takes a plain function and an owner pointer, so the recorder comes back through
  // |owner|. The current loop is stored with each event so tests can prove where the callback ran.
  // The recorder must outlive every descriptor registered with it.
  static void Callback(int32_t fd, IPEndPoint /*local*/, int32_t event, void* owner) {
    auto* self = static_cast<EventRecorder*>(owner);
    std::lock_guard<std::mutex> lock(self->mu_);
    self->events_.emplace_back(fd, event);
    self->loops_.push_back(base::MessageLoop::current());
    self->cv_.notify_all();
  }
  size_t Count(int32_t fd, int32_t event) {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (auto& [f, e] : events_) n += f == fd && e == event;
    return n;
  }
  // Counts over the whole history, not from the moment of the call. To wait for a new event, take
  // Count() first and ask for that number plus one; a fixed 1 would be met by an old event.
  // Returns false when the deadline passes.
  bool WaitFor(int32_t fd, int32_t event, size_t count) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(epoll_test::kDeadlineMs), [&] {
      size_t n = 0;
      for (auto& [f, e] : events_) n += f == fd && e == event;
      return n >= count;
    });
  }
  // Returns a copy taken under the lock, so the caller can walk it while callbacks still add to
  // the original.
  std::vector<base::MessageLoop*> loops() {
    std::lock_guard<std::mutex> lock(mu_);
    return loops_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<int32_t, int32_t>> events_;
  std::vector<base::MessageLoop*> loops_;
};

// Keeps |loop| busy from construction to Release(), so the tasks posted to
// it meanwhile run only afterwards. The task shares the events, which it may
// still touch after the hold is gone.
class LoopHold {
 public:
  // Returns only once the loop is inside the held task, so whatever is posted afterwards must
  // queue behind it. Never construct it on |loop| itself: the wait would block the very thread
  // that has to signal it.
  explicit LoopHold(base::MessageLoop* loop) {
    loop->PostTask(FROM_HERE, base::BindOnce(
                                  [](std::shared_ptr<Events> events) {
                                    events->holding.Signal();
                                    events->release.Wait();
                                  },
                                  events_));
    events_->holding.Wait();
  }
  ~LoopHold() { Release(); }
  // May be called before the destructor calls it again: the task waits only once, so the second
  // signal changes nothing. It does not wait for the loop to catch up; use Settle() for that.
  void Release() { events_->release.Signal(); }

 private:
  struct Events {
    base::WaitableEvent holding;
    base::WaitableEvent release;
  };
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
};

// Byte 0 is 0x40, bytes 1 to 8 hold the connection id as it lies in memory, and the rest is
// |fill|. Below 9 bytes the id does not fit and is left out, which gives the short packets for the
// drop test.
std::unique_ptr<udpPacket> Packet(uint64_t connection_id, size_t length, char fill = 'q') {
  auto packet = std::make_unique<udpPacket>();
  memset(packet->data, fill, length);
  packet->data[0] = 0x40;
  if (length >= 9) memcpy(packet->data + 1, &connection_id, 8);
  packet->length = static_cast<int32_t>(length);
  packet->payload = packet->data;
  return packet;
}

// A braced list would have to copy the unique_ptr, which cannot be copied, so the one-element
// vector is built by moving.
std::vector<std::unique_ptr<udpPacket>> One(std::unique_ptr<udpPacket> packet) {
  std::vector<std::unique_ptr<udpPacket>> out;
  out.push_back(std::move(packet));
  return out;
}

// The pool's two protocol loops, a layer-one node on loop 0 whose stream
// writes are recorded, and low ports of the client work mode over it.
class LowPortTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kHost = 5;
  // The host number sits in the upper 32 bits, so host 5 gives 5 << 32 = 21474836480.
  static constexpr uint64_t kL1Connection = static_cast<uint64_t>(kHost) << 32;

  void SetUp() override {
    LogCapture::Get().Install();
    epoll_test::SizePool(0, 0, 2);
    std::vector<base::MessageLoop*> loops = oxa::GetEpollLoopThreadPool()->getMessageLoops();
    ASSERT_GE(loops.size(), 2u);
    loop0_ = loops[0];
    loop1_ = loops[1];
    // The node reserved on the next line is a layer-one node without a UDP device; a test that
    // sends must still attach one with CreateUdpDevice.
    base_.set_quic_engine(&l1_engine_);
    node_id_ = base_.reservedL2DataSocket(kL1Connection, IPEndPoint(), kHost);
  }

  std::unique_ptr<TolmSocketLowPort> MakePort(base::MessageLoop* layer_one_loop) {
    // Every port made here shares system_ and base_, so two live ports differ only in their own
    // tables and queues. The layer-one loop is fixed by hand, which lets a test say which loop
    // descriptors must avoid.
    auto port = std::make_unique<TolmSocketLowPort>(&system_);
    port->SetCarrier(&base_);
    port->SetLayerOneLoopForTest(layer_one_loop);
    return port;
  }

  // A descriptor made, bound and tied to |connection_id| on its own loop.
  int32_t OpenOn(TolmSocketLowPort* port, uint64_t connection_id, EventRecorder* events) {
    const int32_t fd = port->create_udp_socket(0, 0);
    EXPECT_NE(0, fd);
    // Binding and registering run on the descriptor's own loop, as a real client would do them. A
    // |connection_id| of 0 leaves the descriptor without an id, so it gets packets only as the
    // listen descriptor.
    RunOn(port->get_runtime_loop(fd), [&] {
      uint16_t chosen = 0;
      port->bind_and_listen(fd, IPEndPoint(IPAddressNumber{127, 0, 0, 1}, 0), &chosen);
      if (connection_id != 0) port->bind_fd_ConnectionID(fd, connection_id, nullptr);
      port->register_event_callback(fd, events, false, &EventRecorder::Callback);
    });
    // The other loop learns of the descriptor by a posted task; without this wait a packet parsed
    // there could miss the new owner.
    Settle();
    return fd;
  }

  // Every task posted so far to either loop has run (each loop runs its
  // tasks in order; twice, for tasks those tasks posted).
  void Settle() {
    // A task that hops from loop 1 to loop 0 and back is done by the second round: loop 1 in round
    // one, loop 0 then loop 1 in round two. Do not call this while a LoopHold keeps either loop,
    // because it waits for both.
    for (int round = 0; round < 3; ++round) {
      RunOn(loop0_, [] {});
      RunOn(loop1_, [] {});
    }
  }

  std::string Read(TolmSocketLowPort* port, int32_t fd, int32_t* result, IPEndPoint* from) {
    std::string out;
    RunOn(port->get_runtime_loop(fd), [&] {
      std::vector<char> buffer(kUdpPacketBufferSize);
      // -7 is a value no read would store, so it reveals whether an empty read wrote to the output
      // length.
      int32_t length = -7;
      *result = port->read_socket_data(fd, buffer.data(), &length, from);
      if (*result > 0) out.assign(buffer.data(), static_cast<size_t>(length));
      if (*result == 0) {
        EXPECT_EQ(-7, length);
      }
    });
    return out;
  }

  // Declaration order matters: the engine takes the address of system_, and base_ is given the
  // engine, so each is destroyed before what it points to.
  RylQuicSocketSystem system_{UE_MODE};
  QuicEngine l1_engine_{&system_, 1, nullptr};
  tolmSocketBase base_{UE_MODE};
  uint64_t node_id_ = 0;
  base::MessageLoop* loop0_ = nullptr;
  base::MessageLoop* loop1_ = nullptr;
};

TEST_F(LowPortTest, DescriptorsAndPortsAvoidTheLayerOneLoop) {
  struct Case {
    int layer_one_loop;
    int32_t first_fd;
  } cases[] = {{0, 10001}, {1, 10002}};
  for (const Case& c : cases) {
    // The counter restarts for each case, so the first number shows the choice: 10001 is used when
    // layer one has loop 0, but is passed over for 10002 when layer one has loop 1.
    TolmSocketLowPort::PresetDescriptorCounterForTest(0);
    auto port = MakePort(c.layer_one_loop == 0 ? loop0_ : loop1_);
    EXPECT_EQ(c.first_fd, port->create_udp_socket(3, 2)) << c.layer_one_loop;
    EXPECT_NE(c.layer_one_loop == 0 ? loop0_ : loop1_,
              port->get_runtime_loop(port->create_udp_socket(0, 0)));
  }
  // The port counter is shared by all low ports of the process, so two separate ones get 10000 and
  // 10001 and never the same port.
  TolmSocketLowPort::PresetPortCounterForTest(0);
  auto a = MakePort(loop0_);
  auto b = MakePort(loop0_);
  uint16_t port_a = 0;
  uint16_t port_b = 0;
  a->bind_and_listen(a->create_udp_socket(0, 0), IPEndPoint(), &port_a);
  b->bind_and_listen(b->create_udp_socket(0, 0), IPEndPoint(), &port_b);
  EXPECT_EQ(10000, port_a);
  EXPECT_EQ(10001, port_b);
  // The binds above were made from the test thread; the tasks they posted run here, before the two
  // ports are freed.
  Settle();
}

TEST_F(LowPortTest, PacketsAreRoutedToTheOwnerOnItsLoop) {
  auto port = MakePort(loop0_);
  EventRecorder events;
  // Eight different bytes in each id make a wrong byte order or offset visible in the routing and
  // in the address derived from the id.
  const uint64_t listen_id = 0x0102030405060708ULL;
  const uint64_t owned_id = 0x1112131415161718ULL;
  const int32_t listen_fd = OpenOn(port.get(), listen_id, &events);
  const int32_t owned_fd = OpenOn(port.get(), owned_id, &events);
  // The first descriptor opened on a port becomes its listen descriptor, although it also has a
  // connection id of its own.
  ASSERT_EQ(listen_fd, port->listen_fd());

  // Layer one parses on loop 0; an unknown id goes to the listen descriptor;
  // packets too short to name a connection are dropped.
  RunOn(loop0_, [&] {
    std::vector<std::unique_ptr<udpPacket>> packets;
    packets.push_back(Packet(owned_id, 100, 'a'));
    packets.push_back(Packet(0x99, 50, 'b'));
    // Nine bytes are the smallest packet that names a connection: the leading byte and the 8-byte
    // id. The next two, of 8 and 0 bytes, are dropped and account for the two warnings counted
    // below.
    packets.push_back(Packet(owned_id, 9, 'c'));
    packets.push_back(Packet(owned_id, 8));
    packets.push_back(Packet(owned_id, 0));
    port->NotifyUdpDataIn(std::move(packets));
  });
  ASSERT_TRUE(events.WaitFor(owned_fd, kSocketEventData, 1));
  ASSERT_TRUE(events.WaitFor(listen_fd, kSocketEventData, 1));
  for (base::MessageLoop* loop : events.loops()) EXPECT_NE(loop0_, loop);
  EXPECT_EQ(2u, LogCapture::Get().Count("warning: short packet of "));

  int32_t result = 0;
  IPEndPoint from;
  std::string read = Read(port.get(), owned_fd, &result, &from);
  EXPECT_EQ(100, result);
  EXPECT_EQ(std::string(Packet(owned_id, 100, 'a')->data, 100), read);
  // The sender address is made from the id: the low four bytes of 0x1112131415161718, lowest
  // first, give 0x18, 0x17, 0x16, 0x15, and the port is always 8888 here.
  EXPECT_EQ(IPEndPoint(IPAddressNumber{0x18, 0x17, 0x16, 0x15}, 8888), from);
  // The comma operator finishes Read() before |result| is looked at; as two arguments their order
  // would not be fixed. The 9-byte packet comes second, so a descriptor's packets are read in
  // arrival order.
  EXPECT_EQ(9, (Read(port.get(), owned_fd, &result, &from), result));
  Read(port.get(), owned_fd, &result, &from);
  EXPECT_EQ(0, result);  // the output length stays untouched (checked in Read)
  Read(port.get(), listen_fd, &result, &from);
  EXPECT_EQ(50, result);

  // Closed: a later read is answered 0 with a line, and the listen
  // descriptor's close takes the UDP device away.
  port->CreateUdpDevice(node_id_);
  EXPECT_EQ(node_id_, port->master_node_id());
  // Closing runs on the owner's loop; Settle() then lets the other loop forget the descriptor
  // before it is used again.
  RunOn(port->get_runtime_loop(owned_fd), [&] { EXPECT_EQ(0, port->close_socket(owned_fd)); });
  Settle();
  Read(port.get(), owned_fd, &result, &from);
  EXPECT_EQ(0, result);
  EXPECT_EQ(1u, LogCapture::Get().Count("read_socket_data no record for fd " +
                                        std::to_string(owned_fd)));
  RunOn(port->get_runtime_loop(listen_fd), [&] { port->close_socket(listen_fd); });
  Settle();
  EXPECT_EQ(0, port->listen_fd());
  EXPECT_EQ(0u, port->master_node_id());
  RunOn(port->get_runtime_loop(listen_fd), [&] {
    EXPECT_EQ(-1, port->send_socket_data(listen_fd, 1, "abcdefghij", 10, nullptr, nullptr,
                                         nullptr));
  });
  // With no listen descriptor an unknown id is dropped with its line.
  RunOn(loop0_, [&] { port->NotifyUdpDataIn(One(Packet(0x77, 30))); });
  // The log prints the id in decimal: 0x77 is 119.
  EXPECT_TRUE(LogCapture::Get().WaitFor("warning: unknown connection ID(119)"));
}

TEST_F(LowPortTest, LowPortsNeverSeeEachOthersDescriptors) {
  EventRecorder events_a;
  EventRecorder events_b;
  const uint64_t id = 0x2122232425262728ULL;
  auto a = MakePort(loop0_);
  const int32_t fd_a = OpenOn(a.get(), id, &events_a);
  RunOn(loop0_, [&] { a->NotifyUdpDataIn(One(Packet(id, 64))); });
  ASSERT_TRUE(events_a.WaitFor(fd_a, kSocketEventData, 1));
  // Neither packet is read, so both still lie in A's queue when it is freed below.
  RunOn(loop0_, [&] { a->NotifyUdpDataIn(One(Packet(id, 64))); });
  Settle();

  auto b = MakePort(loop0_);
  // A live second low port of the same mode has its own tables.
  RunOn(a->get_runtime_loop(fd_a), [&] { EXPECT_EQ(nullptr, b->FindFdInfoForTest(fd_a)); });
  // Id 0 skips the id binding; as B's first descriptor this one still receives packets for unknown
  // ids.
  const int32_t fd_b = OpenOn(b.get(), 0, &events_b);
  RunOn(b->get_runtime_loop(fd_b), [&] { EXPECT_EQ(nullptr, a->FindFdInfoForTest(fd_b)); });

  // A freed with packets queued: its old connection id reaches B's listen
  // descriptor, never A's freed owner (ASan), and A's packets go (LSan).
  a.reset();
  RunOn(loop0_, [&] { b->NotifyUdpDataIn(One(Packet(id, 70))); });
  ASSERT_TRUE(events_b.WaitFor(fd_b, kSocketEventData, 1));
  int32_t result = 0;
  IPEndPoint from;
  Read(b.get(), fd_b, &result, &from);
  EXPECT_EQ(70, result);
  // The two events came before A was freed; the packet given to B added none.
  EXPECT_EQ(2u, events_a.Count(fd_a, kSocketEventData));
}

// Plain threads, outside any loop, make, bind and close descriptors at once. Afterwards both loops
// must hold the same entries, although each was filled by posted tasks from four threads.
TEST_F(LowPortTest, TablesAgreeAfterBindsAndClosesFromManyThreads) {
  auto port = MakePort(loop0_);
  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::vector<std::vector<int32_t>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const int32_t fd = port->create_udp_socket(0, 0);
        port->bind_and_listen(fd, IPEndPoint(), nullptr);
        // The id is derived from the descriptor, such as 10001 << 8 = 2560256, so an entry mixed
        // up with another thread's is noticed when the tables are compared.
        port->bind_fd_ConnectionID(fd, static_cast<uint64_t>(fd) << 8, nullptr);
        if (round % 2 == 0) {
          port->close_socket(fd);
        } else {
          // Each thread touches only its own vector, so no lock is needed; the join below makes
          // the contents visible to the test thread.
          kept[t].push_back(fd);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  Settle();
  std::vector<int32_t> all;
  for (auto& fds : kept) all.insert(all.end(), fds.begin(), fds.end());
  // Every even round closes its descriptor, so 25 of 50 remain per thread, 100 in all.
  EXPECT_EQ(static_cast<size_t>(kThreads * kRounds / 2), all.size());
  for (base::MessageLoop* loop : {loop0_, loop1_}) {
    RunOn(loop, [&] {
      for (int32_t fd : all) {
        const TolmSocketLowPort::FdInfo* info = port->FindFdInfoForTest(fd);
        ASSERT_NE(nullptr, info) << fd;
        EXPECT_EQ(static_cast<uint64_t>(fd) << 8, info->connection_id);
      }
    });
  }
}


// The send path over the node's real data request sockets: the layer-one
// node gets its UDP device and streams 3 and 7 of a session whose writes
// are recorded; the drain runs on loop 0, the descriptors live on loop 1.
class LowPortSendTest : public LowPortTest {
 protected:
  void SetUp() override {
    LowPortTest::SetUp();
    port_ = MakePort(loop0_);
    // Opened first, so fd_ is also the listen descriptor; tests rely on it for packets with
    // unknown ids.
    fd_ = OpenOn(port_.get(), 0x31, &events_);
    fd2_ = OpenOn(port_.get(), 0x32, &events_);
    ASSERT_EQ(loop1_, port_->get_runtime_loop(fd_));
    ASSERT_EQ(loop1_, port_->get_runtime_loop(fd2_));
  }
  void TearDown() override {
    Settle();
    // The port goes before the members do. events_ is declared after port_ and would otherwise be
    // destroyed first, while the port still held a pointer to it. The second Settle() runs tasks
    // that outlived the port.
    port_.reset();
    Settle();
  }

  // The UDP device and both streams are in place before OnEventUp, which wakes waiting
  // descriptors; a woken sender can then send at once. The event is raised on loop 0, where layer
  // one lives.
  void BringUp() {
    port_->CreateUdpDevice(node_id_);
    three_ = h_.session->CreateStreamWithId(3);
    seven_ = h_.session->CreateStreamWithId(7);
    base_.bindTolmSocketDataStream(kL1Connection, three_);
    base_.bindTolmSocketDataStream(kL1Connection, seven_);
    RunOn(loop0_, [&] { port_->OnEventUp(0); });
  }

  // Runs the send on the descriptors' loop and waits for its answer. A positive result only means
  // the packet was taken: the drain on loop 0 writes it later, so the stream must be read through
  // Records().
  int32_t Send(int32_t fd, const std::string& packet, int32_t level = 1) {
    int32_t result = 0;
    RunOn(loop1_, [&] {
      result = port_->send_socket_data(fd, level, packet.data(),
                                       static_cast<int32_t>(packet.size()), nullptr, nullptr,
                                       nullptr);
    });
    return result;
  }

  // The records written on |stream| since the last call, as payloads with
  // their sequences checked to run on from |*next_seq|.
  std::vector<std::string> Records(QuicStreamId stream, uint32_t* next_seq) {
    Settle();
    std::vector<std::string> out;
    std::string& bytes = h_.session->writes[stream];
    size_t at = 0;
    // Walks head by head: each record's total length leads to the next. The caller keeps one
    // counter per stream between calls, since numbering never restarts. A tail shorter than a head
    // is left in the buffer for the next call.
    while (at + UDP_PACKET_HEADSIZE <= bytes.size()) {
      FramedRecordHead head;
      EXPECT_EQ(FramedRecordStatus::kOk,
                DecodeFramedRecordHead(reinterpret_cast<const uint8_t*>(bytes.data() + at),
                                       kFramedRecordMaxCollectedLength, &head));
      EXPECT_EQ((*next_seq)++, head.sequence);
      out.push_back(bytes.substr(at + UDP_PACKET_HEADSIZE, head.payload_length()));
      at += head.total_length;
    }
    bytes.erase(0, at);
    return out;
  }

  test::RylSessionHarness h_{IS_CLIENT};
  RylQuicDataStream* three_ = nullptr;
  RylQuicDataStream* seven_ = nullptr;
  std::unique_ptr<TolmSocketLowPort> port_;
  EventRecorder events_;
  int32_t fd_ = 0;
  int32_t fd2_ = 0;
};

// The letter repeats after 26, so the first byte carries the number itself: Numbered(1) and
// Numbered(27) are both filled with 'b' but begin with 1 and 27. |length| must be at least 1.
std::string Numbered(int i, size_t length = 100) {
  std::string packet(length, static_cast<char>('a' + i % 26));
  packet[0] = static_cast<char>(i);
  return packet;
}

TEST_F(LowPortSendTest, SendsWaitForLayerOneAndAreWokenOnce) {
  // No UDP device: refused, and both descriptors are woken when layer one
  // comes up, also the one that is not the lowest of its loop.
  // (Counted from here: the log is the process's, shared by earlier tests.)
  const size_t refused_before = LogCapture::Get().Count("error: send data with no layerOne,fd=");
  EXPECT_EQ(-1, Send(fd_, Numbered(1)));
  EXPECT_EQ(-1, Send(fd2_, Numbered(2)));
  EXPECT_EQ(refused_before + 2,
            LogCapture::Get().Count("error: send data with no layerOne,fd="));
  BringUp();
  ASSERT_TRUE(events_.WaitFor(fd_, kSocketEventCanWrite, 1));
  ASSERT_TRUE(events_.WaitFor(fd2_, kSocketEventCanWrite, 1));

  // Ten sends before the drain can run: one drain, ten records in order.
  const uint64_t drains = port_->drains_posted();
  {
    // With loop 0 busy, the drain posted by the first send cannot run, so the other nine find it
    // pending and post none of their own.
    LoopHold hold(loop0_);
    RunOn(loop1_, [&] {
      for (int i = 0; i < 10; ++i) {
        const std::string packet = Numbered(i);
        EXPECT_EQ(100, port_->send_socket_data(fd_, 1, packet.data(), 100, nullptr, nullptr,
                                               nullptr));
      }
    });
  }
  // Numbering starts at 1 here, which shows that the two refused sends above used up no sequence
  // numbers.
  uint32_t seq = 1;
  std::vector<std::string> written = Records(3, &seq);
  ASSERT_EQ(10u, written.size());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Numbered(i), written[static_cast<size_t>(i)]);
  EXPECT_EQ(drains + 1, port_->drains_posted());

  // The stream takes two records; the third is held back, the fourth is
  // refused and stays first, and the next send is refused too.
  h_.session->write_budget = 2 * (100 + UDP_PACKET_HEADSIZE);
  {
    LoopHold hold(loop0_);
    RunOn(loop1_, [&] {
      for (int i = 10; i < 15; ++i) {
        const std::string packet = Numbered(i);
        EXPECT_EQ(100, port_->send_socket_data(fd_, 1, packet.data(), 100, nullptr, nullptr,
                                               nullptr));
      }
    });
  }
  Settle();
  // Of packets 10 to 14, two went out and 12 is held back below the port, so 13 and 14 are still
  // queued.
  EXPECT_EQ(2u, port_->QueuedItemsForTest(0));
  EXPECT_EQ(-1, Send(fd2_, Numbered(15)));
  // Only fd2_ had a send refused here, yet fd_ is counted too, because its packets are the ones
  // stuck in the queue.
  EXPECT_EQ(2u, port_->BlockedCountForTest(0));
  const size_t woken_before = events_.Count(fd_, kSocketEventCanWrite);
  const size_t woken2_before = events_.Count(fd2_, kSocketEventCanWrite);
  h_.session->write_budget = -1;
  // The recorded session does not announce room by itself, so the test calls the stream-3 callback
  // of the level 1 socket by hand, on loop 0 where that socket is used.
  RunOn(loop0_, [&] {
    tolmSocketNode* node = base_.getTolmSocketNodebyId(node_id_);
    node->GetDataReqSocket(1)->dataSendCanWriteCb(3);
  });
  ASSERT_TRUE(events_.WaitFor(fd_, kSocketEventCanWrite, woken_before + 1));
  ASSERT_TRUE(events_.WaitFor(fd2_, kSocketEventCanWrite, woken2_before + 1));
  written = Records(3, &seq);
  // The five include 10 and 11, written before the stall, since the records have not been
  // collected since then. The sequence check also proves that 12, held back meanwhile, was written
  // neither twice nor out of turn.
  ASSERT_EQ(5u, written.size());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Numbered(10 + i), written[static_cast<size_t>(i)]);
  EXPECT_EQ(0, port_->queued_bytes());
  EXPECT_EQ(woken_before + 1, events_.Count(fd_, kSocketEventCanWrite));

  // Level 2 goes to stream 7.
  EXPECT_EQ(100, Send(fd_, Numbered(40), 2));
  // Stream 7 numbers its records from 1, independently of stream 3.
  uint32_t seq7 = 1;
  written = Records(7, &seq7);
  ASSERT_EQ(1u, written.size());
  EXPECT_EQ(Numbered(40), written[0]);
}

TEST_F(LowPortSendTest, TheQueueIsBoundedAndNothingIsLost) {
  BringUp();
  // Windows wide enough for the whole queue.
  h_.session->OnWindowUpdateFrame(QuicWindowUpdateFrame(0, 1ULL << 30));
  h_.session->OnWindowUpdateFrame(QuicWindowUpdateFrame(3, 1ULL << 30));
  // Layer one coming up wakes fd_ although none of its sends was refused. Taking that event now
  // keeps it out of the counts made later.
  ASSERT_TRUE(events_.WaitFor(fd_, kSocketEventCanWrite, 1));
  // Hold the drain's loop while the queue fills to its bound.
  LoopHold hold(loop0_);
  const std::string full(kUdpPacketBufferSize, 'f');
  RunOn(loop1_, [&] {
    // Nothing drains while loop 0 is held, so the thousandth full packet brings the queue exactly
    // to its bound. The next send is refused even at 10 bytes, and from another descriptor: the
    // bound is shared by the whole port.
    for (int i = 0; i < 1000; ++i) {
      ASSERT_EQ(kUdpPacketBufferSize,
                port_->send_socket_data(fd_, 1, full.data(), kUdpPacketBufferSize, nullptr,
                                        nullptr, nullptr));
    }
    EXPECT_EQ(-1, port_->send_socket_data(fd2_, 1, "0123456789", 10, nullptr, nullptr, nullptr));
  });
  EXPECT_EQ(TolmSocketLowPort::kMaxQueuedBytes, port_->queued_bytes());
  EXPECT_EQ(1u, LogCapture::Get().Count("L2 buffered packet memory size overflow"));
  const size_t before = events_.Count(fd2_, kSocketEventCanWrite);
  // The release has to come before Records(), which waits for loop 0.
  hold.Release();
  ASSERT_TRUE(events_.WaitFor(fd2_, kSocketEventCanWrite, before + 1));
  uint32_t seq = 1;
  // Exactly 1000 records: none of the accepted packets was lost, and the refused one left no
  // trace.
  EXPECT_EQ(1000u, Records(3, &seq).size());

  // Write-blocked between the check and the queue: refused, remembered,
  // woken once layer one is back; the resend is taken.
  port_->SetBeforeQueueHookForTest([this] { port_->OnEventDown(0); });
  EXPECT_EQ(-1, Send(fd_, Numbered(1)));
  port_->SetBeforeQueueHookForTest(nullptr);
  EXPECT_EQ(1u, port_->BlockedCountForTest(0));
  const size_t woken = events_.Count(fd_, kSocketEventCanWrite);
  RunOn(loop0_, [&] { port_->OnEventUp(0); });
  ASSERT_TRUE(events_.WaitFor(fd_, kSocketEventCanWrite, woken + 1));
  EXPECT_EQ(100, Send(fd_, Numbered(1)));
  // |seq| stands at 1001 here, so the resend must carry that number: going down and up does not
  // restart the numbering, and the refused attempt consumed none.
  std::vector<std::string> written = Records(3, &seq);
  ASSERT_EQ(1u, written.size());
  EXPECT_EQ(Numbered(1), written[0]);
}

// A restart frees the low port while its drain and routing tasks wait on
// their loops: they must find it gone (ASan), and its queued copies go
// with it (LSan).
TEST_F(LowPortSendTest, WorkPostedForAFreedLowPortDoesNothing) {
  BringUp();
  ASSERT_TRUE(events_.WaitFor(fd_, kSocketEventCanWrite, 1));
  // The drain for the five sends waits behind this hold, so their packets are certain to be still
  // queued when the port is freed.
  LoopHold hold(loop0_);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(100, Send(fd_, Numbered(i)));
  // Packets routed on the descriptor's loop, their queueing task held
  // behind the routing one.
  base::WaitableEvent release1;
  base::WaitableEvent holding1;
  TolmSocketLowPort* port = port_.get();
  loop1_->PostTask(FROM_HERE, base::BindOnce(
                                  [](TolmSocketLowPort* p, base::WaitableEvent* held,
                                     base::WaitableEvent* go) {
                                    // The task may use the raw pointer because it is finished with
                                    // the port before it signals, and the test frees the port only
                                    // after that signal. The queueing task posted by this call
                                    // waits behind the running one.
                                    p->NotifyUdpDataIn(One(Packet(0x31, 60)));
                                    held->Signal();
                                    go->Wait();
                                  },
                                  port, &holding1, &release1));
  holding1.Wait();
  EXPECT_EQ(5u, port_->QueuedItemsForTest(0));
  // Both loops are blocked at this moment, each with a task for the port still to run.
  port_.reset();
  hold.Release();
  release1.Signal();
  // Also makes sure the task on loop 1 has returned from its wait before the two events on this
  // stack frame go away.
  Settle();
  EXPECT_TRUE(h_.session->writes[3].empty());
  EXPECT_EQ(0u, events_.Count(fd_, kSocketEventData));
}

TEST_F(LowPortSendTest, PacketBoundsDevicesAndStatistics) {
  BringUp();
  // A length that can never be sent gives -2, while a send that has to wait for layer one or for
  // room gives -1. The limit is inclusive.
  struct Case {
    int32_t length;
    int32_t expected;
  } cases[] = {{kUdpPacketBufferSize, kUdpPacketBufferSize},
               {kUdpPacketBufferSize + 1, -2},
               {0, -2},
               {-5, -2}};
  // One byte longer than the limit, so even the oversized case points at memory that exists.
  const std::string big(kUdpPacketBufferSize + 1, 'b');
  for (const Case& c : cases) {
    int32_t result = 0;
    RunOn(loop1_, [&] {
      result = port_->send_socket_data(fd_, 1, big.data(), c.length, nullptr, nullptr, nullptr);
    });
    EXPECT_EQ(c.expected, result) << c.length;
  }
  Settle();

  // Each report starts its count over: the first shows the single accepted packet, the second,
  // with no traffic between them, shows 0 0.
  port_->DoReport(oxa::STATISTIC_SLAVE);
  port_->DoReport(oxa::STATISTIC_SLAVE);
  EXPECT_EQ(1u, LogCapture::Get().Count("Slave statistic(kb): " +
                                        std::to_string(kUdpPacketBufferSize) + " 0"));
  EXPECT_EQ(1u, LogCapture::Get().Count("Slave statistic(kb): 0 0"));
  port_->DoReport(oxa::STATISTIC_L2);
  EXPECT_EQ(1u, LogCapture::Get().Count("L2 statistic(kb): "));

  // A second node cannot take the UDP device; disabling it with any id
  // clears it.
  port_->CreateUdpDevice(node_id_ + 1);
  EXPECT_EQ(1u, LogCapture::Get().Count("can not create UDP device"));
  EXPECT_EQ(node_id_, port_->master_node_id());
  port_->DisabledUdpDevice(12345);
  EXPECT_EQ(0u, port_->master_node_id());
  EXPECT_EQ(-1, Send(fd_, Numbered(3)));
}

// A direct connection whose answers the test sets, recording each call.
class ScriptedDirectConnection : public KorvaneLayerOneDirectConnectionIf {
 public:
  void SetVisitor(LayerOneDirectConnectionVisitorIf* visitor) override {
    std::lock_guard<std::mutex> lock(mu);
    visitor_ = visitor;
    calls.push_back("SetVisitor");
  }
  void SetHostIp(const std::string& host_ip) override { Record("SetHostIp " + host_ip); }
  void ResetSTUNClient() override { Record("ResetSTUNClient"); }
  void StartNewHoleDetect(int32_t index, int32_t fd, LayerOneByPassRequesterIf*) override {
    Record("StartNewHoleDetect " + std::to_string(index) + " " + std::to_string(fd));
  }
  bool StartHoleTest(int32_t fd, LayerOneByPassRequesterIf*, int32_t seconds,
                     const LayerOneDirectConnectCfg& self,
                     const LayerOneDirectConnectCfg& remote) override {
    // The loop and the time are stored before the signal, and the test reads them only after
    // waiting for it, so these two fields need no lock.
    hole_test_loop = base::MessageLoop::current();
    hole_test_at = std::chrono::steady_clock::now();
    Record("StartHoleTest " + std::to_string(fd) + " " + std::to_string(seconds) + " " +
           std::to_string(self.nat_type) + " " + remote.self_real_address.ToString());
    hole_test_done.Signal();
    return true;
  }
  void EnableSocketRx(int32_t fd, uint64_t) override { Record("Rx " + std::to_string(fd)); }
  void EnableSocketTx(int32_t fd, uint64_t) override {
    Record("Tx " + std::to_string(fd));
    // One descriptor at a time is on the direct path. StopSocket puts back 0, which is no valid
    // descriptor, so CanTxData then refuses them all.
    tx_fd = fd;
  }
  void StopSocket(int32_t fd) override {
    Record("Stop " + std::to_string(fd));
    tx_fd = 0;
  }
  bool CanTxData(int32_t fd) override { return fd == tx_fd.load(); }
  int32_t SendData(int32_t fd, int32_t, const char*, int32_t length, const IPEndPoint*,
                   const IPEndPoint*, const WriteCompletionCallback*) override {
    Record("SendData " + std::to_string(fd) + " " + std::to_string(length));
    // The answer is deliberately not the packet length, so a test can tell the connection's own
    // result from the byte count of the normal path.
    return send_answer;
  }
  LayerOneDirectConnectionVisitorIf* visitor() {
    std::lock_guard<std::mutex> lock(mu);
    return visitor_;
  }
  // Compares whole strings, arguments included, so a call with other arguments does not count.
  size_t Count(const std::string& call) {
    std::lock_guard<std::mutex> lock(mu);
    size_t n = 0;
    for (const std::string& c : calls) n += c == call;
    return n;
  }
  void Record(const std::string& call) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(call);
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::atomic<int32_t> tx_fd{0};
  int32_t send_answer = 4242;
  base::MessageLoop* hole_test_loop = nullptr;
  std::chrono::steady_clock::time_point hole_test_at;
  base::WaitableEvent hole_test_done;

 private:
  LayerOneDirectConnectionVisitorIf* visitor_ = nullptr;
};

// A by-pass helper's connection: reports its descriptor, records results.
class RecordingRequester : public LayerOneByPassRequesterIf {
 public:
  explicit RecordingRequester(int32_t fd) : fd_(fd) {}
  int32_t GetSocketFd() override { return fd_; }
  void OnNATNewHoleDone(const LayerOneDirectConnectCfg& config) override {
    std::lock_guard<std::mutex> lock(mu_);
    nat_results.push_back(config.nat_type);
    loops.push_back(base::MessageLoop::current());
  }
  void OnHoleTestDone(const HoleTestResult& result) override {
    std::lock_guard<std::mutex> lock(mu_);
    hole_results.push_back(result.success);
    loops.push_back(base::MessageLoop::current());
  }
  // Results arrive by a posted task, so the port holds this weak pointer; it turns null when the
  // requester is destroyed, and the call is skipped.
  base::WeakPtr<LayerOneByPassRequesterIf> GetWeakRequester() override {
    return factory_.GetWeakPtr();
  }
  std::vector<int32_t> nat_results;
  std::vector<int32_t> hole_results;
  std::vector<base::MessageLoop*> loops;

 private:
  std::mutex mu_;
  int32_t fd_;
  // Kept as the last member so that it is destroyed first and the weak pointers turn null before
  // the rest of the object goes.
  base::WeakPtrFactory<LayerOneByPassRequesterIf> factory_{this};
};

// The hook is a plain function pointer and cannot carry a capture, so the list of the running test
// is reached through this global.
std::vector<std::shared_ptr<KorvaneLayerOneDirectConnectionIf>>* g_pending = nullptr;
void KeepPending(std::shared_ptr<KorvaneLayerOneDirectConnectionIf> connection) {
  g_pending->push_back(std::move(connection));
}

TEST_F(LowPortSendTest, WithoutADirectConnectionTheByPassIsOff) {
  BringUp();
  RecordingRequester requester(fd_);
  const size_t nat_lines = LogCapture::Get().Count("TolmSocketLowPort::");
  RunOn(loop1_, [&] {
    port_->StartLayerOneNATNewHole(&requester);
    port_->StartLayerOneNATNewHole(&requester, 1);
    port_->StartPrepareLayerOneDirectDataRx(&requester);
    port_->StartPrepareLayerOneDirectDataTx(&requester);
    port_->StopLayerOneDirectConnect(&requester);
    port_->StartNATHoleTest(&requester, 0, 5, LayerOneDirectConnectCfg(),
                            LayerOneDirectConnectCfg());
  });
  // Six calls leave exactly one line, the hole test's; the others return silently when there is no
  // direct connection.
  EXPECT_EQ(nat_lines + 1, LogCapture::Get().Count("TolmSocketLowPort::"));
  EXPECT_EQ(1u, LogCapture::Get().Count("TolmSocketLowPort::StartNATHoleTest"));
  EXPECT_EQ(100, Send(fd_, Numbered(1)));
}

TEST_F(LowPortSendTest, TheByPassPathAndItsResults) {
  BringUp();
  std::vector<std::shared_ptr<KorvaneLayerOneDirectConnectionIf>> pending;
  g_pending = &pending;
  SetPushPendingDeleteDirectConnectionHook(&KeepPending);
  auto direct = std::make_shared<ScriptedDirectConnection>();
  // The address is given before there is a connection. The port keeps it and passes it on when the
  // connection is set, which the single SetHostIp call below confirms.
  port_->SetLayerOneByPassHostIp(IPEndPoint(IPAddressNumber{10, 1, 2, 3}, 4500));
  port_->SetLayerOneDirectConnection(direct);
  EXPECT_EQ(static_cast<LayerOneDirectConnectionVisitorIf*>(port_.get()), direct->visitor());
  EXPECT_EQ(1u, direct->Count("SetHostIp 10.1.2.3"));

  // Switched to the direct path, a send returns the connection's answer.
  RecordingRequester requester(fd_);
  RunOn(loop1_, [&] { port_->StartPrepareLayerOneDirectDataTx(&requester); });
  EXPECT_EQ(4242, Send(fd_, Numbered(1)));
  EXPECT_EQ(1u, direct->Count("SendData " + std::to_string(fd_) + " 100"));
  RunOn(loop1_, [&] { port_->StopLayerOneDirectConnect(&requester); });
  EXPECT_EQ(100, Send(fd_, Numbered(2)));
  uint32_t seq = 1;
  // Only the packet sent after the stop is on stream 3, and it has number 1: the direct send
  // neither wrote a record nor took a sequence number.
  EXPECT_EQ(1u, Records(3, &seq).size());

  // Direct packets from a foreign thread are routed on the descriptor's
  // loop; an unknown id goes to the listen descriptor (fd_).
  std::thread([&] {
    std::vector<std::unique_ptr<udpPacket>> packets;
    packets.push_back(Packet(0x32, 40));
    packets.push_back(Packet(0x555, 41));
    // Both packets come in on fd2_, but the id in each decides its owner, not the descriptor it
    // arrived on. 0x32 belongs to fd2_, and 0x555 to nobody.
    direct->visitor()->OnL2ByPassDataIn(fd2_, std::move(packets));
  }).join();
  ASSERT_TRUE(events_.WaitFor(fd2_, kSocketEventData, 1));
  ASSERT_TRUE(events_.WaitFor(fd_, kSocketEventData, 1));

  // Results reach the requester on its descriptor's loop; a requester gone
  // before the task ran is not called (ASan).
  LayerOneDirectConnectCfg config;
  config.nat_type = 3;
  HoleTestResult result;
  result.success = 1;
  auto gone = std::make_unique<RecordingRequester>(fd_);
  // This lambda occupies loop 1, so the results it causes are posted behind it, and |gone| is
  // destroyed before its own can run.
  RunOn(loop1_, [&] {
    direct->visitor()->OnNATNewHoleDone(fd_, &requester, config);
    direct->visitor()->OnHoleTestDone(fd_, &requester, result);
    direct->visitor()->OnNATNewHoleDone(fd_, gone.get(), config);
    gone.reset();
  });
  Settle();
  ASSERT_EQ(1u, requester.nat_results.size());
  EXPECT_EQ(3, requester.nat_results[0]);
  ASSERT_EQ(1u, requester.hole_results.size());
  for (base::MessageLoop* loop : requester.loops) EXPECT_EQ(loop1_, loop);

  // A result for a closed descriptor is logged and not delivered.
  RunOn(loop1_, [&] { port_->close_socket(fd2_); });
  Settle();
  RecordingRequester closed(fd2_);
  direct->visitor()->OnNATNewHoleDone(fd2_, &closed, config);
  Settle();
  EXPECT_TRUE(closed.nat_results.empty());
  EXPECT_EQ(1u, LogCapture::Get().Count("fd=" + std::to_string(fd2_) + " connection_id=0"));

  // A delayed hole test runs on the calling loop with the same records.
  LayerOneDirectConnectCfg target;
  target.self_real_address = IPEndPoint(IPAddressNumber{192, 0, 2, 9}, 7000);
  config.nat_type = 2;
  // Taken before the request is posted, so the measured gap includes the whole delay and cannot
  // fall below 1000 ms by chance.
  const auto asked = std::chrono::steady_clock::now();
  RunOn(loop1_, [&] { port_->StartNATHoleTest(&requester, 1000, 5, config, target); });
  ASSERT_TRUE(direct->hole_test_done.TimedWait(base::TimeDelta::FromSeconds(5)));
  EXPECT_EQ(loop1_, direct->hole_test_loop);
  EXPECT_GE(direct->hole_test_at - asked, std::chrono::milliseconds(1000));
  // The values are the descriptor, the 5 seconds, the caller's NAT type 2 and the target address,
  // so both records survived the delay without being swapped.
  EXPECT_EQ(1u, direct->Count("StartHoleTest " + std::to_string(fd_) + " 5 2 192.0.2.9:7000"));

  // Destruction hands the connection on for reuse.
  Settle();
  port_.reset();
  ASSERT_EQ(1u, pending.size());
  EXPECT_EQ(direct, pending[0]);
  // The visitor is cleared on the way out; the connection lives on and would otherwise call into a
  // freed port.
  EXPECT_EQ(nullptr, direct->visitor());
  // |pending| is local to this test, so the hook must be gone before a later port is destroyed and
  // pushes into it.
  SetPushPendingDeleteDirectConnectionHook(nullptr);
}

}  // namespace
}  // namespace net
