// The intake road of the gateway: the endpoint's datagram checks, the
// dispatcher's first-packet decisions and the creation and removal of
// servers, on a front-gateway (layer one) and a layer-two engine listening
// on loopback, with servers that record their first packet.
#include "server/ryl_quic_sever_end_point.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/message_loop.h"
#include "epoll_test_support.h"
#include "quic/core/ip_address_number.h"
#include "server/ryl_quic_dispatcher.h"
#include "server/server_test_support.h"

namespace server_test {
namespace {

using epoll_test::LogCapture;
using epoll_test::Loopback;
using net::RylQuicSeverEndPoint;

// Feeds hand-built datagrams straight into an endpoint and reads the outcome from its counters,
// its log and the buffer itself, which the endpoint edits in place. The total user count grows
// with accepted connections and stays up after a removal, while the active count falls. A refusal
// leaves both alone and may show as a forget line in the log or, on layer two, as a recorded
// system event. Several tests send many packets to one gateway, so their expected numbers
// accumulate and the order of the feeds matters.
constexpr char kForget[] = "net::RylQuicSeverEndPoint::processInvalidQuicPacket";

// The endpoint is the gateway's own, repeated for shorter test lines. Both are plain pointers and
// nothing here deletes them.
struct Listening {
  Gateway* gateway;
  RylQuicSeverEndPoint* endpoint;
};

// The recording servers are set before the bind, so no packet can arrive while the default ones
// are in place. Port 0 lets the system pick a free port, hence the check that the bound port is
// not 0. The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
Listening Listen(int32_t mode, int32_t layer) {
  LogCapture::Get().Install();
  Gateway* g = MakeGateway(mode, layer);
  UseRecordingServers(g->endpoint);
  EXPECT_EQ(1u, g->endpoint->createEndpoint(Loopback(0)));
  EXPECT_NE(0, g->endpoint->GetListeningAddress().port());
  return {g, g->endpoint};
}

// Counts log lines containing kForget, so that text must match what the endpoint logs. If it
// drifted, the tests expecting 0 would still pass and only the nonzero ones would notice.
size_t Forgets() { return LogCapture::Get().Count(kForget); }

TEST(ServerEndpointIntake, DatagramBeforeListeningIsDroppedUntouched) {
  LogCapture::Get().Install();
  Gateway* g = MakeGateway(net::RYL_FGW, 1);
  // With both marker bits set, an endpoint that cleared them before checking that it listens would
  // change the first byte and fail the comparison below.
  std::string bytes = BuildFirstPacket(FirstPacket().extra_flags(0xC0));
  const std::string before = bytes;
  Feed(g->endpoint, &bytes, Loopback(4000));
  EXPECT_EQ(before, bytes);
  EXPECT_EQ(0u, g->endpoint->total_user_count());
  EXPECT_TRUE(LogCapture::Get().WaitFor("RylQuicSeverEndPoint has no endpoint process data"));
}

TEST(ServerEndpointIntake, ShortDatagramsAreDroppedUntouchedWithoutForget) {
  Listening l = Listen(net::RYL_FGW, 1);
  // Eight bytes is the longest length dropped here: a flags byte and an 8-byte connection id need
  // nine. The filler 0xC9 has both marker bits set, so clearing them would show in the buffer.
  for (size_t n = 0; n <= 8; ++n) {
    std::string bytes(n, static_cast<char>(0xC9));
    Feed(l.endpoint, &bytes, Loopback(4000));
    EXPECT_EQ(std::string(n, static_cast<char>(0xC9)), bytes) << n;
  }
  EXPECT_EQ(0u, Forgets());
  EXPECT_EQ(0u, l.endpoint->total_user_count());
}

TEST(ServerEndpointIntake, OversizedFirstPacketIsCountedNotAccepted) {
  Listening l = Listen(net::RYL_FGW, 1);
  std::string bytes = BuildFirstPacket(FirstPacket().padded_length(1453));
  Feed(l.endpoint, &bytes, Loopback(4000));
  EXPECT_EQ(0u, l.endpoint->total_user_count());
  EXPECT_EQ(1u, l.endpoint->counter_sum_for_test(net::kCounterOtherFailure));
  // One byte less is accepted, which pins the limit at 1452 and shows that the refusal came from
  // the size alone.
  std::string fits = BuildFirstPacket(FirstPacket().padded_length(1452));
  Feed(l.endpoint, &fits, Loopback(4000));
  EXPECT_EQ(1u, l.endpoint->total_user_count());
}

// One first packet and whether it may open a connection.
struct FateRow {
  net::QuicPacketNumber pn;
  bool version_flag;
  bool accepted;
};

// The accepted numbers lie just above a multiple of 200000: 200001 and 200030 are offsets 1 and
// 30, while 200000 (offset 0) and 200031 (offset 31) are refused. Near zero the window is wider,
// as 100 passes and 101 does not. 1099511800001 is 5497559 * 200000 + 1, a number above 2^40. The
// last row has a good number but no version flag.
const FateRow kFateRows[] = {
    {1, true, true},           {100, true, true},          {200001, true, true},
    {200030, true, true},      {400005, true, true},       {1099511800001ULL, true, true},
    {101, true, false},        {200000, true, false},      {200031, true, false},
    {1, false, false},
};

// Runs the whole table on one gateway. Six rows are accepted and four refused, so layer one must
// log 2 * 4 = 8 forgets, and layer two must record 4 events although each refused packet is sent
// twice.
void CheckFates(int32_t layer) {
  Listening l = Listen(net::RYL_FGW, layer);
  uint64_t id = 0x0000138900000100ULL;
  uint64_t accepted = 0;
  size_t refused = 0;
  for (const FateRow& row : kFateRows) {
    // Each row takes a fresh id. A reused one would meet the live connection or the time-wait
    // entry of an earlier row instead of the first-packet decision.
    std::string bytes = BuildFirstPacket(
        FirstPacket().connection_id(++id).packet_number(row.pn).version_flag(row.version_flag));
    Feed(l.endpoint, &bytes, Loopback(4000));
    if (row.accepted) ++accepted; else ++refused;
    EXPECT_EQ(accepted, l.endpoint->total_user_count()) << row.pn << " " << row.version_flag;
    // Nothing is removed during the loop, so active and total stay equal.
    EXPECT_EQ(accepted, l.endpoint->active_user_count());
    // The same time-wait id again: reported once on layer two.
    if (!row.accepted) Feed(l.endpoint, &bytes, Loopback(4000));
  }
  if (layer == 1) {
    EXPECT_EQ(2 * refused, Forgets());
    EXPECT_TRUE(l.gateway->system.events().empty());
  } else {
    EXPECT_EQ(0u, Forgets());
    std::vector<RecordingSystem::Event> events = l.gateway->system.events();
    // ASSERT leaves CheckFates at once, so the events are not examined when their number is
    // already wrong.
    ASSERT_EQ(refused, events.size());
    for (const auto& e : events) {
      EXPECT_EQ(2, e.layer);
      EXPECT_EQ(1, e.kind);
      EXPECT_EQ(8, e.code);
    }
  }
}

TEST(ServerEndpointIntake, FirstPacketFatesOnLayerOne) { CheckFates(1); }
TEST(ServerEndpointIntake, FirstPacketFatesOnLayerTwo) { CheckFates(2); }

// One gateway takes all the packets: three connections open first, and the later refusals must
// leave that count at 3 while the forgets climb to 4.
TEST(ServerEndpointIntake, VersionsHopMarkerAndRefusals) {
  Listening l = Listen(net::RYL_FGW, 1);
  // An unsupported version still opens a connection (its framer answers it).
  std::string q099 = BuildFirstPacket(FirstPacket().connection_id(0x11).version_tag("Q099"));
  Feed(l.endpoint, &q099, Loopback(4000));
  EXPECT_EQ(1u, l.endpoint->total_user_count());
  std::string q024 = BuildFirstPacket(FirstPacket().connection_id(0x12).version_tag("Q024"));
  Feed(l.endpoint, &q024, Loopback(4000));
  EXPECT_EQ(2u, l.endpoint->total_user_count());
  // The hop marker bits are cleared before the dispatcher reads the byte.
  std::string marked = BuildFirstPacket(FirstPacket().connection_id(0x13).extra_flags(0xC0));
  Feed(l.endpoint, &marked, Loopback(4000));
  EXPECT_EQ(3u, l.endpoint->total_user_count());
  // Feed works on the caller's buffer, so the cleared bits can be read back from it.
  EXPECT_EQ(0, static_cast<uint8_t>(marked[0]) & 0xC0);

  // Connection id 0, client port 0 and the public-reset flag: refused.
  std::string zero = BuildFirstPacket(FirstPacket().connection_id(0));
  Feed(l.endpoint, &zero, Loopback(4000));
  EXPECT_TRUE(LogCapture::Get().WaitFor("it is error and no access"));
  std::string port0 = BuildFirstPacket(FirstPacket().connection_id(0x14));
  Feed(l.endpoint, &port0, Loopback(0));
  std::string reset = BuildFirstPacket(FirstPacket().connection_id(0x15).extra_flags(0x02));
  Feed(l.endpoint, &reset, Loopback(4000));
  EXPECT_TRUE(LogCapture::Get().WaitFor("reset packet found"));
  EXPECT_EQ(3u, l.endpoint->total_user_count());
  // One forget for each of the three refusals; the unsupported versions before them added none.
  EXPECT_EQ(3u, Forgets());

  // A second first packet of an accepted connection is dropped.
  std::string again = BuildFirstPacket(FirstPacket().connection_id(0x11));
  Feed(l.endpoint, &again, Loopback(4000));
  EXPECT_TRUE(LogCapture::Get().WaitFor("QuicServer process packet"));
  EXPECT_EQ(3u, l.endpoint->active_user_count());

  // A header the framer cannot parse: counted 7, forgotten.
  std::string broken = BuildFirstPacket(FirstPacket().connection_id(0x16));
  // Twelve bytes keep the flags byte and the 8-byte id, so the packet passes the length check, but
  // only three bytes of the 4-byte version tag remain.
  broken.resize(12);
  Feed(l.endpoint, &broken, Loopback(4000));
  EXPECT_EQ(1u, l.endpoint->counter_sum_for_test(net::kCounterOtherFailure));
  EXPECT_EQ(0u, l.endpoint->counter_sum_for_test(net::kCounterDispatcherDecryptFailure));
  EXPECT_EQ(4u, Forgets());
}

TEST(ServerEndpointIntake, RemovedIdCountsOnceAndPendingSlotFrees) {
  Listening l = Listen(net::RYL_FGW, 1);
  std::string bytes = BuildFirstPacket(FirstPacket().connection_id(0x21));
  // Copied before the feed because the endpoint may rewrite the buffer it is given.
  std::string copy = bytes;
  Feed(l.endpoint, &bytes, Loopback(4000));
  EXPECT_EQ(1, l.endpoint->pending_server_count());
  // RemoveClient is run on the endpoint's own loop, and RunOn waits for it, so the counts below
  // already reflect the removal.
  epoll_test::RunOn(l.endpoint->msg_loop(), [&] { l.endpoint->RemoveClient(0x21); });
  EXPECT_EQ(0u, l.endpoint->active_user_count());
  EXPECT_EQ(0, l.endpoint->pending_server_count());
  Feed(l.endpoint, &copy, Loopback(4000));
  EXPECT_EQ(1u, l.endpoint->active_user_count());
  // The same id is accepted again but not counted again: one active, and still one in total.
  EXPECT_EQ(1u, l.endpoint->total_user_count());
  // Unknown ids are logged and change nothing.
  epoll_test::RunOn(l.endpoint->msg_loop(), [&] { l.endpoint->RemoveClient(0x99); });
  // The log prints ids in decimal: 0x99 is 153.
  EXPECT_TRUE(LogCapture::Get().WaitFor("RemoveClient error,connection id not found 153"));
}

TEST(ServerEndpointIntake, PendingServersAreBounded) {
  Listening l = Listen(net::RYL_FGW, 1);
  // One packet more than the limit. The last is refused with a single log line, and no server
  // finishes a handshake here to free a slot.
  for (int i = 0; i < net::kMaxPendingServers + 1; ++i) {
    std::string bytes =
        BuildFirstPacket(FirstPacket().connection_id(0x100000ULL + static_cast<uint64_t>(i)));
    Feed(l.endpoint, &bytes, Loopback(4000));
  }
  EXPECT_EQ(static_cast<uint32_t>(net::kMaxPendingServers), l.endpoint->active_user_count());
  EXPECT_EQ(1u, LogCapture::Get().Count("connections wait for their handshake"));
  // Removing the first id frees one slot for the new one, so active returns to the limit. Total
  // becomes the limit plus 1, because the refused packet was never counted.
  epoll_test::RunOn(l.endpoint->msg_loop(), [&] { l.endpoint->RemoveClient(0x100000ULL); });
  std::string last = BuildFirstPacket(FirstPacket().connection_id(0x200000ULL));
  Feed(l.endpoint, &last, Loopback(4000));
  EXPECT_EQ(static_cast<uint32_t>(net::kMaxPendingServers), l.endpoint->active_user_count());
  EXPECT_EQ(static_cast<uint64_t>(net::kMaxPendingServers) + 1, l.endpoint->total_user_count());
}

// A failed createEndpoint must return 0 without disturbing what exists: the first endpoint keeps
// its address and still accepts packets.
TEST(ServerEndpointListen, SecondEndpointAndRefusedBindReturnZero) {
  Listening l = Listen(net::RYL_FGW, 1);
  const net::IPEndPoint first = l.endpoint->GetListeningAddress();
  EXPECT_EQ(0u, l.endpoint->createEndpoint(Loopback(0)));
  EXPECT_EQ(first, l.endpoint->GetListeningAddress());
  std::string bytes = BuildFirstPacket(FirstPacket().connection_id(0x31));
  Feed(l.endpoint, &bytes, Loopback(4000));
  EXPECT_EQ(1u, l.endpoint->total_user_count());

  // A port another socket holds: refused, the process lives.
  epoll_test::UdpPeer holder;
  Gateway* other = MakeGateway(net::RYL_FGW, 1);
  EXPECT_EQ(0u, other->endpoint->createEndpoint(Loopback(holder.port())));
  EXPECT_TRUE(LogCapture::Get().WaitFor("RylQuicSeverEndPoint bind local addr error"));
  EXPECT_EQ(0, other->endpoint->GetListeningAddress().port());
}

TEST(ServerEndpointReports, CountersRefuseRowsOutsideThePool) {
  LogCapture::Get().Install();
  Gateway* g = MakeGateway(net::RYL_FGW, 1);
  // Rows run from 0 to 19, so 20 and -1 are the nearest values outside. Both are logged and add
  // nothing, while row 19 below still counts.
  g->endpoint->AddCounter(20, 1);
  g->endpoint->AddCounter(-1, 1);
  EXPECT_EQ(0u, g->endpoint->counter_sum_for_test(1));
  EXPECT_EQ(2u, LogCapture::Get().Count("error, invalid thread index="));
  g->endpoint->AddCounter(19, 1);
  EXPECT_EQ(1u, g->endpoint->counter_for_test(19, 1));
}

}  // namespace
}  // namespace server_test
