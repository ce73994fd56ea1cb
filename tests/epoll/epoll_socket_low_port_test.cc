// Epoll low port: descriptor numbering, real and pseudo descriptors, socket
// replacement, receive grouping and queues, blocked writes.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "engine/registered_parameters.h"
#include "epoll/epoll_loop.h"
#include "epoll/epoll_loop_thread_pool.h"
#include "epoll/epoll_module.h"
#include "epoll/socket_calls.h"
#include "epoll_doubles.h"
#include "epoll_test_support.h"

namespace net {
namespace {

using epoll_test::ClientEndpointDouble;
using epoll_test::Datagram;
using epoll_test::LogCapture;
using epoll_test::Loopback;
using epoll_test::RecordingUser;
using epoll_test::RunOn;
using epoll_test::Stack;
using epoll_test::UdpPeer;

// Runs the low port against real loopback sockets and steps in at the socket-call seam where a
// kernel outcome has to be forced, such as a failed socket call, a refused send or a delayed poll.
// The first descriptor created for an index is a real socket; later ones for that index are
// numbers above 100000 that share it. Closes and writes are sent through RunOn to a message loop,
// and the results are checked afterwards on the test thread. InstallGate must come before
// HoldReceiveThread, and each hold is paired with a release once the sends or refusals are in
// place.
EpollLoopThreadPool* Pool() { return EpollLoopThreadPool::GetInstance(); }

// The exact first values hold only while nothing earlier in the process has drawn from the two
// counters.
TEST(EpollSocketLowPortTest, DescriptorAndPortCounters) {
  EXPECT_EQ(100001, EpollSocketLowPort::allocate_new_fd(kDirectionDUL));
  // One counter serves all directions, and the direction is added as a high bit: 100002 is
  // 0x186A2, and with 0x20000000 it becomes 0x200186A2. The uplink number that follows is 100003
  // with 0x40000000.
  EXPECT_EQ(0x200186A2, EpollSocketLowPort::allocate_new_fd(kDirectionDL));
  EXPECT_EQ(0x400186A3, EpollSocketLowPort::allocate_new_fd(kDirectionUL));
  // The mask covers both direction bits, so these three values must come out as plain numbers.
  for (int32_t direction : {0, 1, 7}) EXPECT_EQ(0, EpollSocketLowPort::allocate_new_fd(direction) & 0x60000000);
  // One step below the largest number that fits under the direction bits. The next call may still
  // return 0x1FFFFFFF, and the one after must restart at 100001 rather than carry into 0x20000000.
  EpollSocketLowPort::PresetAllocatedFdForTest(0x1FFFFFFE);
  EXPECT_EQ(0x1FFFFFFF, EpollSocketLowPort::allocate_new_fd(kDirectionDUL));
  EXPECT_EQ(100001, EpollSocketLowPort::allocate_new_fd(kDirectionDUL));
  EXPECT_EQ(30000, EpollSocketLowPort::allocate_new_port());
  EXPECT_EQ(30001, EpollSocketLowPort::allocate_new_port());
  // 65535 is the last valid port, so the counter must go back to 30000 instead of overflowing to
  // 0.
  EpollSocketLowPort::PresetAllocatedPortForTest(65535);
  EXPECT_EQ(30000, EpollSocketLowPort::allocate_new_port());
}

// Follows one index through its whole life: real socket, sharers, binds before and after the real
// bind, closes, and a new real socket.
TEST(EpollSocketLowPortTest, RealAndPseudoDescriptorsLifecycle) {
  LogCapture::Get().Install();
  epoll_test::SizePool(0, 0, 2);
  Stack* stack = epoll_test::MakeStack();
  EpollSocketLowPort& port = stack->port;
  int32_t real = port.create_udp_socket(0, kDirectionDUL);
  EXPECT_EQ(3, real);  // the first pool descriptor, on 100001's loop (protocol_1)
  EXPECT_EQ(real, port.fd_at(0));
  EXPECT_EQ(Pool()->getMessageLoop(100001), port.get_runtime_loop(real));
  // Index 0 already has an open real socket, so this call hands out a number only. Its record
  // points to the real descriptor, while its own number places it on another thread.
  int32_t pseudo = port.create_udp_socket(0, kDirectionDUL);
  EXPECT_GT(pseudo, 100000);
  EXPECT_NE(Pool()->GetThreadIndex(real), Pool()->GetThreadIndex(pseudo));
  FdInfor record;
  ASSERT_TRUE(port.FindFdInforInAddrMap(pseudo, &record));
  EXPECT_EQ(real, record.fd);

  // Before the real socket is bound a pseudo bind has no self address.
  uint16_t out = 0;
  // A pseudo bind with port 0 takes its port from the low port's own counter, hence 30000, whereas
  // the real bind further down gets whatever port the kernel picks.
  EXPECT_EQ(0, port.bind_and_listen(pseudo, Loopback(0), &out));
  EXPECT_EQ(30000, out);
  ASSERT_TRUE(port.FindFdInforInAddrMap(pseudo, &record));
  EXPECT_TRUE(record.self_address.address().empty());
  uint16_t real_port = 0;
  ASSERT_EQ(0, port.bind_and_listen(real, Loopback(0), &real_port));
  EXPECT_NE(0, real_port);
  int32_t pseudo2 = port.create_udp_socket(0, kDirectionDUL);
  // A port that is asked for by number comes back unchanged. The recorded self address is
  // nevertheless the real socket's, since that is where this descriptor's datagrams leave from.
  EXPECT_EQ(0, port.bind_and_listen(pseudo2, Loopback(5000), &out));
  EXPECT_EQ(5000, out);
  ASSERT_TRUE(port.FindFdInforInAddrMap(pseudo2, &record));
  EXPECT_EQ(Loopback(real_port), record.self_address);

  // Closing: a pseudo descriptor leaves the real socket; closing the real
  // one clears it and the next endpoint makes a new one. A second close of
  // one descriptor is unknown.
  base::MessageLoop* real_loop = port.get_runtime_loop(real);
  // Filled on the loop and compared only after RunOn, which keeps the expectations on the test
  // thread.
  int32_t results[4];
  RunOn(real_loop, [&] {
    results[0] = port.close_socket(pseudo);
    results[1] = port.close_socket(pseudo);
    results[2] = port.close_socket(real);
    results[3] = port.close_socket(real);
  });
  EXPECT_EQ(0, results[0]);
  EXPECT_EQ(-1, results[1]);
  EXPECT_EQ(0, results[2]);
  EXPECT_EQ(-1, results[3]);
  EXPECT_EQ(0, port.fd_at(0));
  int32_t fresh = port.create_udp_socket(0, kDirectionDUL);
  // Between the old real descriptor and 100000 means a new system socket: neither the closed
  // number again nor a pseudo one.
  EXPECT_GT(fresh, real);
  EXPECT_LT(fresh, 100000);
  EXPECT_EQ(fresh, port.fd_at(0));
}

// Slot 0 must be closed before it is filled again; overwriting it would lose track of the open
// socket.
TEST(EpollSocketLowPortDeathTest, ReplacingAnOpenSocketIsAnInvariantFailure) {
  epoll_test::SizePool(0, 0, 2);
  Stack* stack = epoll_test::MakeStack();
  int32_t real = stack->port.create_udp_socket(0, kDirectionDUL);
  EXPECT_DEATH(stack->port.CreateUdpSocketOnThread(0, real), "with old fd open status");
}

// The stack made here is not in a server mode, so the check fires before any binding takes place.
TEST(EpollSocketLowPortDeathTest, ConnectionIdBindingIsForServerModes) {
  epoll_test::SizePool(0, 0, 2);
  Stack* stack = epoll_test::MakeStack();
  int32_t real = stack->port.create_udp_socket(0, kDirectionDUL);
  IPEndPoint self = Loopback(0);
  EXPECT_DEATH(stack->port.bind_fd_ConnectionID(real, 7, &self),
               "Check failed: WorkInServerMode\\(\\). ");
}

// Covers the replacement of a closed socket, then two calls that must return 0 and leave no socket
// behind in the slot.
TEST(EpollSocketLowPortTest, CreateUdpSocketOnThreadBounds) {
  LogCapture::Get().Install();
  epoll_test::SizePool(0, 0, 2);
  Stack* stack = epoll_test::MakeStack();
  EpollSocketLowPort& port = stack->port;
  int32_t real = port.create_udp_socket(0, kDirectionDUL);
  base::MessageLoop* loop = port.get_runtime_loop(real);
  int32_t replaced = 0;
  // Close and re-create share one task, so nothing else on this loop can run while the slot is
  // empty. The old descriptor is passed on to select the loop, which is why the new socket lands
  // on the same one.
  RunOn(loop, [&] {
    port.close_socket(real);
    replaced = port.CreateUdpSocketOnThread(0, real);
  });
  EXPECT_GT(replaced, 0);
  EXPECT_NE(real, replaced);
  EXPECT_EQ(loop, port.get_runtime_loop(replaced));
  EXPECT_EQ(0, port.CreateUdpSocketOnThread(1, 0));  // the service loop is no protocol loop
  EXPECT_EQ(0, port.fd_at(1));
  // 100001 belongs to a protocol loop, so here it is the index 8 alone that causes the refusal.
  EXPECT_EQ(0, port.CreateUdpSocketOnThread(8, 100001));
}

// The descriptor is 100001 with the downlink bit set. Creation tries a limited number of times to
// get a matching socket, then logs once and returns 0.
TEST(EpollSocketLowPortTest, DownlinkDescriptorWithoutDownlinkSocketsGivesUp) {
  LogCapture::Get().Install();
  epoll_test::SizePool(1, 1, 4);
  Stack* stack = epoll_test::MakeStack();
  // Taken after the pool and the stack exist, so that their own sockets are in both lists.
  // Equality at the end then proves that the failed tries closed whatever they opened.
  const std::vector<std::string> before = epoll_test::OpenSocketsAndEvents();
  EXPECT_EQ(0, stack->port.CreateUdpSocketOnThread(0, 0x200186A1));
  EXPECT_EQ(1u, LogCapture::Get().Count("try count over flow"));
  EXPECT_EQ(before, epoll_test::OpenSocketsAndEvents());
}

// Sets errno as well as the result, as the system call does when the process has run out of
// descriptors.
int FailingSocket(int, int, int) {
  errno = EMFILE;
  return -1;
}

TEST(EpollSocketLowPortTest, NoRealSocketGivesZero) {
  LogCapture::Get().Install();
  epoll_test::SizePool(0, 0, 2);
  Stack* stack = epoll_test::MakeStack();
  // Replaced only now, because the pool and the stack may need working sockets while they are
  // being set up.
  GetEpollSocketCalls().socket = &FailingSocket;
  EXPECT_EQ(0, stack->port.create_udp_socket(0, kDirectionDUL));
  ResetEpollSocketCalls();
  EXPECT_EQ(0, stack->port.fd_at(0));
  EXPECT_EQ(1u, LogCapture::Get().Count("no real socket could be made"));
}

// Holds the receive thread at its next poll, so that datagrams sent meanwhile
// are read in one drain.
struct PollGate {
  // Guards hold and held. The condition variable carries both directions: the receive thread
  // announcing its arrival and the test letting it go.
  std::mutex mu;
  std::condition_variable cv;
  // The request, written by the test thread.
  bool hold = false;
  // The answer, written by the receive thread alone, true while it is parked before the real poll.
  bool held = false;
  // Set before the gate is installed and not changed while polls run through it, so it is read
  // without the mutex.
  EpollSocketCalls::PollFn real = nullptr;
};
// Never destroyed: the receive thread may wait in it until exit.
PollGate& g_gate = *new PollGate;

// The block ends before the real poll so that the mutex is free while the thread waits in the
// kernel. Otherwise HoldReceiveThread could not take it to ask for a hold.
int GatedPoll(pollfd* fds, unsigned long count, int timeout_ms) {
  {
    std::unique_lock<std::mutex> lock(g_gate.mu);
    if (g_gate.hold) {
      g_gate.held = true;
      g_gate.cv.notify_all();
      g_gate.cv.wait(lock, [] { return !g_gate.hold; });
      g_gate.held = false;
    }
  }
  return g_gate.real(fds, count, timeout_ms);
}

// The real function is saved first, because the receive thread can enter GatedPoll as soon as the
// pointer changes. The seam must not already contain GatedPoll, which would then call itself.
void InstallGate() {
  g_gate.real = GetEpollSocketCalls().poll.load();
  GetEpollSocketCalls().poll = &GatedPoll;
}

// Returns once the receive thread is parked. The mutex is kept from the request until wait_for
// gives it up, so the thread cannot pass the gate unnoticed in between. A failed assertion leaves
// only this helper, and the calling test goes on.
void HoldReceiveThread(int wake_fd) {
  std::unique_lock<std::mutex> lock(g_gate.mu);
  g_gate.hold = true;
  // Any post from this thread ends the current poll.
  Pool()->GetEpollServer()->ObserveRead(wake_fd);
  ASSERT_TRUE(g_gate.cv.wait_for(lock, std::chrono::seconds(5), [] { return g_gate.held; }));
}

// Does not wait for the thread to leave the gate. If a new hold comes first, the thread simply
// stays parked and held is still true, which is what the new caller needs.
void ReleaseReceiveThread() {
  std::lock_guard<std::mutex> lock(g_gate.mu);
  g_gate.hold = false;
  g_gate.cv.notify_all();
}

// Gives one number per logged batch, in log order. The 8 skips the length of "msg_seq=", so that
// atoi starts at the first digit.
std::vector<int> BatchSeqs() {
  std::vector<int> seqs;
  for (const auto& line : LogCapture::Get().Lines("epoll loop recv msg_seq="))
    seqs.push_back(atoi(line.c_str() + line.find("msg_seq=") + 8));
  return seqs;
}

// Each case queues its datagrams while the receive thread is held, then checks the delivery order
// and how the drain was cut into batches. Batches read in one drain share a number.
TEST(EpollLoopGroupingTest, BurstsGroupByConnectionId) {
  LogCapture::Get().Install();
  InstallGate();
  oxa::param::system_DumpHop().set_value(1);
  epoll_test::SizePool(0, 0, 2);
  Stack* stack = epoll_test::MakeStack();
  RecordingUser& user = *epoll_test::Keep(new RecordingUser);
  ClientEndpointDouble endpoint(stack, &user);
  ASSERT_GT(endpoint.Create(Loopback(0)), 0);
  // The server watches system sockets, so the hold needs the number behind the endpoint's
  // descriptor.
  int sock = Pool()->GetRealSystemSocket(endpoint.fd());
  UdpPeer sender;
  const uint64_t A = 0x1122334455667788ull, B = 0x0102030405060708ull;
  // A datagram missing from the delivered list is expected to be dropped.
  struct Case {
    const char* name;
    std::vector<std::string> sent;
    std::vector<size_t> delivered;  // indexes into |sent|, in delivery order
    std::vector<int> seq_offsets;   // per batch, from the first batch's number
  };
  // Nine different connection ids, one more than a single drain takes: the table expects eight
  // batches with the first number and the ninth with the next.
  std::vector<std::string> ids;
  for (uint64_t id = 1; id <= 9; ++id) ids.push_back(Datagram(id, 20, 0x0C, static_cast<char>('a' + id)));
  // In AAABA the last A joins the first three, so it overtakes B and the order is 0, 1, 2, 4, 3 in
  // two batches. A 10-byte datagram is dropped and ends the drain, putting B in the next one,
  // while 11 bytes are enough for delivery. The 3000-byte datagram is dropped without ending the
  // drain.
  std::vector<Case> cases = {
      {"AAABA", {Datagram(A, 20, 0x0C, '1'), Datagram(A, 20, 0x0C, '2'), Datagram(A, 20, 0x0C, '3'),
                 Datagram(B, 20, 0x0C, '4'), Datagram(A, 20, 0x0C, '5')},
       {0, 1, 2, 4, 3}, {0, 0}},
      {"nine ids", ids, {0, 1, 2, 3, 4, 5, 6, 7, 8}, {0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"short ends the drain", {Datagram(A, 20), Datagram(A, 10), Datagram(B, 20)}, {0, 2}, {0, 1}},
      {"11 bytes", {Datagram(A, 11)}, {0}, {0}},
      {"over-long dropped", {Datagram(A, 3000), Datagram(A, 30)}, {1}, {0}},
      {"flags ignored", {Datagram(A, 20, 0x00, 'p'), Datagram(A, 20, 0x0C, 'q'),
                         Datagram(A, 20, 0xFF, 'r')}, {0, 1, 2}, {0}},
  };
  // The user's counter runs on across cases, so the wait needs the running sum: 5, 14, 16, 17, 18
  // and 21.
  int total = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves only this case's batch lines for BatchSeqs.
    LogCapture::Get().Clear();
    HoldReceiveThread(sock);
    for (const auto& d : c.sent) ASSERT_TRUE(sender.SendTo(Loopback(endpoint.port()), d));
    ReleaseReceiveThread();
    total += static_cast<int>(c.delivered.size());
    ASSERT_TRUE(user.count().WaitFor(total));
    auto received = user.received();
    // The user keeps the entries of earlier cases too, so only the tail belongs to this one.
    std::vector<RecordingUser::Entry> got(received.end() - static_cast<long>(c.delivered.size()),
                                          received.end());
    for (size_t i = 0; i < c.delivered.size(); ++i) {
      EXPECT_EQ(c.sent[c.delivered[i]], got[i].data) << "delivery " << i;
      EXPECT_EQ(endpoint.fd(), got[i].fd);
    }
    std::vector<int> seqs = BatchSeqs();
    ASSERT_EQ(c.seq_offsets.size(), seqs.size());
    // Absolute numbers depend on the drains before, so the first batch serves as the base.
    for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[0] + c.seq_offsets[i], seqs[i]);
  }
}

// Four descriptors share one real socket, so a single writable report has to reach writers on two
// loops, and must skip the one that closed.
TEST(EpollLowPortSendTest, BlockedWritersOfOneSocketAreWokenOnTheirLoops) {
  LogCapture::Get().Install();
  epoll_test::InstallRefusingSendto();
  InstallGate();
  epoll_test::SizePool(0, 0, 2);
  Stack* stack = epoll_test::MakeStack();
  RecordingUser& user = *epoll_test::Keep(new RecordingUser);
  ClientEndpointDouble e1(stack, &user), e2(stack, &user), e3(stack, &user), e4(stack, &user);
  ASSERT_GT(e1.Create(Loopback(0)), 0);
  ASSERT_GT(e2.Create(Loopback(0)), 0);
  ASSERT_GT(e3.Create(Loopback(0)), 0);
  ASSERT_GT(e4.Create(Loopback(0)), 0);
  UdpPeer peer;
  IPEndPoint self = Loopback(e1.port());
  FdInfor record;
  // The record of a pseudo descriptor gives the shared socket's address, which w2, w3 and w4 must
  // send from.
  ASSERT_TRUE(stack->port.FindFdInforInAddrMap(e2.fd(), &record));
  auto make_writer = [&](ClientEndpointDouble& e, const IPEndPoint& from) -> epoll_test::WriterDouble& {
    return *epoll_test::Keep(new epoll_test::WriterDouble(&stack->proxy, e.fd(), from));
  };
  epoll_test::WriterDouble& w1 = make_writer(e1, self);
  epoll_test::WriterDouble& w2 = make_writer(e2, record.self_address);
  epoll_test::WriterDouble& w3 = make_writer(e3, record.self_address);
  epoll_test::WriterDouble& w4 = make_writer(e4, record.self_address);
  // With the receive thread held, every refusal comes before the socket's
  // writable report: w1 twice, then w2, w3 and w4 on both protocol loops;
  // e4 closes while blocked.
  HoldReceiveThread(Pool()->GetRealSystemSocket(e1.fd()));
  // Exactly as many refusals as there are writes below, so none is left over for the later send.
  epoll_test::RefuseNextSends(5, EAGAIN);
  int32_t r[5];
  base::MessageLoop* real_loop = stack->port.get_runtime_loop(e1.fd());
  RunOn(real_loop, [&] {
    r[0] = w1.Write(Datagram(1, 20), peer.address());
    r[1] = w1.Write(Datagram(1, 20), peer.address());
  });
  RunOn(stack->port.get_runtime_loop(e2.fd()), [&] { r[2] = w2.Write(Datagram(2, 20), peer.address()); });
  RunOn(stack->port.get_runtime_loop(e3.fd()), [&] { r[3] = w3.Write(Datagram(3, 20), peer.address()); });
  RunOn(stack->port.get_runtime_loop(e4.fd()), [&] { r[4] = w4.Write(Datagram(4, 20), peer.address()); });
  // Five refusals but four entries: the second refusal of w1 does not list it again.
  EXPECT_EQ(4u, stack->port.BlockListSizeForTest(0));
  // Fetched before the close, while the descriptor can still be looked up.
  base::MessageLoop* e4_loop = stack->port.get_runtime_loop(e4.fd());
  RunOn(real_loop, [&] { e4.Close(); });
  EXPECT_EQ(3u, stack->port.BlockListSizeForTest(0));
  ReleaseReceiveThread();
  for (int v : r) EXPECT_EQ(-1, v);
  ASSERT_TRUE(w1.completions().WaitFor(1));
  ASSERT_TRUE(w2.completions().WaitFor(1));
  ASSERT_TRUE(w3.completions().WaitFor(1));
  // An empty task as a barrier: a completion wrongly posted to this loop before it would have run
  // by now, which makes the zero below meaningful.
  RunOn(e4_loop, [] {});
  EXPECT_EQ(0, w4.completions().value());
  EXPECT_FALSE(w1.blocked());
  EXPECT_EQ(0, w1.write_errors());
  EXPECT_EQ(0u, stack->port.BlockListSizeForTest(0));

  // Sent through afterwards, byte for byte.
  int32_t sent = 0;
  RunOn(stack->port.get_runtime_loop(e1.fd()), [&] { sent = w1.Write(Datagram(9, 64, 0x0C, 'z'), peer.address()); });
  EXPECT_EQ(64, sent);
  EXPECT_EQ(Datagram(9, 64, 0x0C, 'z'), peer.Receive());
  // A later writable report with no new refusal reaches nobody.
  EXPECT_EQ(1, w1.completions().value());
}

// Errors other than a full socket give -2 and leave the writer off the block list, because no
// writable report would put them right.
TEST(EpollLowPortSendTest, HardErrorsListNothing) {
  LogCapture::Get().Install();
  epoll_test::InstallRefusingSendto();
  epoll_test::SizePool(0, 0, 2);
  Stack* stack = epoll_test::MakeStack();
  RecordingUser& user = *epoll_test::Keep(new RecordingUser);
  ClientEndpointDouble e1(stack, &user);
  ASSERT_GT(e1.Create(Loopback(0)), 0);
  UdpPeer peer;
  epoll_test::WriterDouble& writer =
      *epoll_test::Keep(new epoll_test::WriterDouble(&stack->proxy, e1.fd(), Loopback(e1.port())));
  base::MessageLoop* loop = stack->port.get_runtime_loop(e1.fd());
  for (int error : {EHOSTUNREACH, EMSGSIZE}) {
    epoll_test::RefuseNextSends(1, error);
    int32_t r = 0;
    RunOn(loop, [&] { r = writer.Write(Datagram(1, 20), peer.address()); });
    EXPECT_EQ(-2, r) << error;
  }
  EXPECT_EQ(2, writer.write_errors());
  EXPECT_EQ(0u, stack->port.BlockListSizeForTest(0));
  // No record, and a local address other than the socket's.
  int32_t unknown = 0, wrong = 0;
  IPEndPoint to = peer.address();
  RunOn(loop, [&] {
    // 123456 was not handed out here, so the lookup fails before any address is compared.
    unknown = stack->port.send_socket_data(123456, 1, "0123456789ab", 12, nullptr, &to, nullptr);
    // The descriptor is valid, but port 1 is not the one its socket is bound to.
    wrong = Pool()->GetEpollLoop()->send_socket_data("", e1.fd(), "0123456789ab", 12, Loopback(1),
                                                     peer.address(), nullptr);
  });
  EXPECT_EQ(-2, unknown);
  EXPECT_EQ(-2, wrong);
  EXPECT_EQ(0u, stack->port.BlockListSizeForTest(0));
  // A writer marked as blocked here would wait for a completion that no list entry could bring.
  EXPECT_FALSE(writer.blocked());
}

}  // namespace
}  // namespace net
