// The endpoint's host tables on a back gateway: masters declaring slaves,
// slave connections taking their master's directions, the connected-event
// bookkeeping, registration readiness and removals by host id with waits.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/message_loop.h"
#include "base/waitable_event.h"
#include "epoll_test_support.h"
#include "server/ryl_quic_server.h"
#include "server/ryl_quic_sever_end_point.h"
#include "server/server_test_support.h"

namespace server_test {
namespace {

using epoll_test::LogCapture;
using epoll_test::Loopback;
using epoll_test::RunOn;
using net::MultiHostInfo;
using net::RylQuicSeverEndPoint;

// Drives a back gateway's endpoint through its handlers and checks what the recording servers were
// told. A master is accepted, tagged with its host id, bound by a connected event and then
// declares its slaves; later slave packets are judged against that record. Endpoint state belongs
// to the endpoint's loop, so the helpers run there and wait, and an empty RunOn serves as a
// barrier after calls that only post work. The removal tests depend on this ordering, since
// servers may live on other loops.
constexpr uint32_t kMaster = 5001;

// The top four bits hold the slave index and the rest the master's host id. Slave(3) is 0x30001389
// for master 5001 (0x1389), and Slave(0) is the master itself.
uint32_t Slave(uint32_t index) { return kMaster | (index << 28); }
// A back gateway reads the host word in network byte order.
uint64_t BgwId(uint32_t host, uint32_t low = 1) {
  // The host fills the upper 32 bits. On a little-endian machine 5001 becomes 0x89130000, so the
  // default id is 0x8913000000000001.
  return (static_cast<uint64_t>(htonl(host)) << 32) | low;
}

// Wraps the endpoint calls that must run on its loop. RunOn returns after the task has run, which
// is why the lambdas can capture locals by reference.
struct Bgw {
  Gateway* g;
  RylQuicSeverEndPoint* e;
  // Returns null when the id has no server, which is how tests see a refusal. The cast holds
  // because ListeningBgw installs recording servers. The pointer is good only until the connection
  // is removed.
  RecordingServer* Server(uint64_t id) {
    RecordingServer* s = nullptr;
    RunOn(e->msg_loop(), [&] { s = static_cast<RecordingServer*>(e->GetQuicServer(id)); });
    return s;
  }
  // Only offers a first packet; the endpoint may still refuse it, so callers check Server()
  // afterwards.
  void Accept(uint64_t id) {
    std::string bytes = BuildFirstPacket(FirstPacket().connection_id(id));
    Feed(e, &bytes, Loopback(4000));
  }
  // Binds the host id to the connection id. No server needs to exist for that id, and some tests
  // rely on this.
  void Connected(uint32_t host, uint64_t id) {
    RunOn(e->msg_loop(), [&] { e->HandleOnEvtConnected(host, id); });
  }
  // The position in directions is the slave index, with 0 standing for the master. The count is
  // passed separately so a test can declare one that does not fit.
  void Declare(uint64_t id, uint32_t host, uint32_t count, std::vector<uint8_t> directions) {
    auto record = std::make_unique<MultiHostInfo>();
    record->host_id = host;
    record->slave_count = count;
    for (size_t i = 0; i < directions.size(); ++i) record->directions[i] = directions[i];
    RunOn(e->msg_loop(), [&] { e->HandleAddMultiHostReq(id, std::move(record)); });
  }
};

Bgw ListeningBgw() {
  LogCapture::Get().Install();
  Gateway* g = MakeGateway(net::RYL_BGW, 1);
  UseRecordingServers(g->endpoint);
  EXPECT_EQ(1u, g->endpoint->createEndpoint(Loopback(0)));
  return {g, g->endpoint};
}

// The order matters: the tag comes before the declaration, which is refused when it names another
// host, and the binding comes before any slave packet, which needs a bound master.
Bgw MasterDeclaring(std::vector<uint8_t> directions) {
  Bgw b = ListeningBgw();
  b.Accept(BgwId(kMaster));
  RecordingServer* master = b.Server(BgwId(kMaster));
  master->SetTagHostIdForTest(kMaster);
  b.Connected(kMaster, BgwId(kMaster));
  b.Declare(BgwId(kMaster), kMaster, 3, std::move(directions));
  return b;
}

TEST(ServerHosts, SlaveTakesTheDirectionItsMasterDeclared) {
  Bgw b = MasterDeclaring({0, net::kDirectionDL, 0, net::kDirectionUL});
  RecordingServer* master = b.Server(BgwId(kMaster));
  EXPECT_EQ((std::vector<int32_t>{0}), master->multi_host_answers());
  EXPECT_TRUE(b.e->HasMultiHostRecord(kMaster));
  // Index 3 selects the fourth direction byte, uplink, which the check on the socket descriptor
  // below confirms.
  b.Accept(BgwId(Slave(3)));
  RecordingServer* slave = b.Server(BgwId(Slave(3)));
  ASSERT_NE(nullptr, slave);
  // Uplink descriptors carry bit 30 and not bit 31.
  EXPECT_EQ(0x40000000u, static_cast<uint32_t>(slave->GetSockFd()) & 0xC0000000u);
  // Direction byte 0: refused, the master told 10012.
  b.Accept(BgwId(Slave(2)));
  EXPECT_EQ(nullptr, b.Server(BgwId(Slave(2))));
  EXPECT_EQ((std::vector<int32_t>{0, net::kCauseMultiHostFailed}), master->multi_host_answers());
}

TEST(ServerHosts, RecordThroughTheEndpointInterface) {
  Bgw b = ListeningBgw();
  b.Accept(BgwId(kMaster));
  RecordingServer* master = b.Server(BgwId(kMaster));
  master->SetTagHostIdForTest(kMaster);
  // The layout is the host id in bytes 0 to 3, the slave count in 4 to 7 and the direction bytes
  // from 8 on, so 8 + 1 is slave 1.
  uint8_t record[16] = {};
  const uint32_t host = kMaster;
  const uint32_t count = 1;
  std::memcpy(record, &host, 4);
  std::memcpy(record + 4, &count, 4);
  record[8 + 1] = net::kDirectionDL;
  net::RylQuicSeverEndPointIf* seam = b.e;
  seam->SendAddMultiHost(BgwId(kMaster), record);
  // SendAddMultiHost hands the work to the endpoint's loop; this empty task runs behind it, so the
  // record is in place when the checks start.
  RunOn(b.e->msg_loop(), [] {});
  EXPECT_TRUE(b.e->HasMultiHostRecord(kMaster));
  EXPECT_EQ(1u, master->slave_count());
  EXPECT_EQ(net::kDirectionDL, master->slave_direction(1));
}

TEST(ServerHosts, SlaveWithoutBoundMasterIsRefusedSilently) {
  Bgw b = ListeningBgw();
  b.Accept(BgwId(Slave(1)));
  EXPECT_EQ(nullptr, b.Server(BgwId(Slave(1))));
  EXPECT_TRUE(LogCapture::Get().WaitFor("error master not found"));
  // The refused slave is not counted as a user either.
  EXPECT_EQ(0u, b.e->total_user_count());
}

TEST(ServerHosts, ForeignOrOversizedRecordsAreRefused) {
  Bgw b = ListeningBgw();
  b.Accept(BgwId(kMaster));
  RecordingServer* master = b.Server(BgwId(kMaster));
  master->SetTagHostIdForTest(kMaster);
  // Eight direction bytes with index 0 for the master leave room for seven slaves, so a count of 8
  // is refused. The next record has a valid count but names a host other than the sender's tag.
  b.Declare(BgwId(kMaster), kMaster, 8, {});
  b.Declare(BgwId(kMaster), kMaster + 1, 2, {0, 1, 1});
  EXPECT_EQ((std::vector<int32_t>{net::kCauseMultiHostFailed, net::kCauseMultiHostFailed}),
            master->multi_host_answers());
  EXPECT_FALSE(b.e->HasMultiHostRecord(kMaster));
  EXPECT_FALSE(b.e->HasMultiHostRecord(kMaster + 1));
  EXPECT_EQ(0u, master->slave_count());
}

// Slaves and master may connect in either order, and both must lead to a registration try on the
// master's server.
TEST(ServerHosts, BothConnectedOrders) {
  // Slave first: the master's re-check visits only the bound slaves.
  Bgw b = ListeningBgw();
  b.Accept(BgwId(kMaster));
  RecordingServer* master = b.Server(BgwId(kMaster));
  master->SetTagHostIdForTest(kMaster);
  master->set_multi_host_master_for_test(true);
  const uint8_t dirs[8] = {0, 1, 1, 0, 0, 0, 0, 0};
  master->SetSlaveInfo(2, dirs);
  // The master has a server but no binding yet, so the slaves' events cannot find it. The slaves
  // themselves need no server for this.
  b.Connected(Slave(1), BgwId(Slave(1)));
  b.Connected(Slave(2), BgwId(Slave(2)));
  EXPECT_TRUE(LogCapture::Get().WaitFor("slave host id can't get master host"));
  b.Connected(kMaster, BgwId(kMaster));
  EXPECT_EQ(2u, LogCapture::Get().Count("ReCheck all slave online status,host="));
  // Readiness changed when slave 2 joined: one registration try for the master.
  EXPECT_EQ((std::vector<uint32_t>{kMaster}), master->register_tries());
  EXPECT_TRUE(master->IsCanStartHostRegister());

  // Master first: each slave's connected event tries the master's registration.
  Bgw m = ListeningBgw();
  m.Accept(BgwId(kMaster));
  RecordingServer* m2 = m.Server(BgwId(kMaster));
  m2->SetTagHostIdForTest(kMaster);
  m.Connected(kMaster, BgwId(kMaster));
  m.Connected(Slave(2), BgwId(Slave(2)));
  // The try carries the host id of the slave that triggered it, not the master's as in the first
  // order.
  EXPECT_EQ((std::vector<uint32_t>{Slave(2)}), m2->register_tries());
}

TEST(ServerHosts, RegistrationReadiness) {
  Bgw b = ListeningBgw();
  const uint8_t dirs[8] = {0, 1, 1, 0, 0, 0, 0, 0};
  struct Row {
    std::vector<uint32_t> connected;
    bool ready;
  };
  // The connected set must match the declared slaves 1 and 2 exactly: {1} lacks one, and {0, 1, 2}
  // has an extra entry, since Slave(0) is the master's own id.
  const Row rows[] = {{{1, 2}, true}, {{1}, false}, {{0, 1, 2}, false}};
  uint64_t low = 10;
  for (const Row& row : rows) {
    // A new low word gives each row its own connection and server, so no connected slaves carry
    // over.
    b.Accept(BgwId(kMaster, ++low));
    RecordingServer* s = b.Server(BgwId(kMaster, low));
    s->SetTagHostIdForTest(kMaster);
    s->set_multi_host_master_for_test(true);
    s->SetSlaveInfo(2, dirs);
    for (uint32_t i : row.connected) s->SetSlaveConnected(Slave(i));
    EXPECT_EQ(row.ready, s->IsCanStartHostRegister()) << row.connected.size();
  }
  b.Accept(BgwId(kMaster, ++low));
  RecordingServer* plain = b.Server(BgwId(kMaster, low));
  plain->SetTagHostIdForTest(kMaster);
  // A host without slaves is ready at once, but the same server tagged with a slave's id is not,
  // as its index bits are set.
  EXPECT_TRUE(plain->IsCanStartHostRegister());
  plain->SetTagHostIdForTest(Slave(1));
  EXPECT_FALSE(plain->IsCanStartHostRegister());
}

// The last argument makes the caller block until the removal is handled, so returning is itself
// the check: a path that forgot to signal would hang the test. The calls come from the test's
// threads, not from the loop that must do the work.
TEST(ServerHosts, WaitingRemovalReturnsInEveryPath) {
  Bgw b = ListeningBgw();
  // No binding.
  b.e->SendRemoveClientByHostIDReq(kMaster, 1, true);
  // A binding whose connection has no server.
  b.Connected(kMaster + 7, BgwId(kMaster + 7));
  b.e->SendRemoveClientByHostIDReq(kMaster + 7, 1, true);
  // A bound server, two waiters: both return once it is removed.
  b.Accept(BgwId(kMaster));
  b.Server(BgwId(kMaster))->SetTagHostIdForTest(kMaster);
  b.Connected(kMaster, BgwId(kMaster));
  std::thread other([&] { b.e->SendRemoveClientByHostIDReq(kMaster, 1, true); });
  b.e->SendRemoveClientByHostIDReq(kMaster, 1, true);
  other.join();
  EXPECT_TRUE(LogCapture::Get().WaitFor("accessLog RylQuicSeverEndPoint::RemoveClient id="));
  RunOn(b.e->msg_loop(), [] {});
  EXPECT_EQ(0u, b.e->active_user_count());
  // Cause 10006 takes the id from the host id (network order here).
  b.Accept(BgwId(kMaster + 1, 0));
  b.e->SendRemoveClientByHostIDReq(kMaster + 1, 10006, true);
  EXPECT_TRUE(LogCapture::Get().WaitFor("connection_id=" + std::to_string(BgwId(kMaster + 1, 0)) +
                                        " host_id=" + std::to_string(kMaster + 1) +
                                        " errcause=10006"));
}

// Tasks posted to a server hold its weak reference: one that reaches the
// server's loop after RemoveClient deleted it there does nothing.
TEST(ServerHosts, TaskPostedToARemovedServerDoesNothing) {
  Bgw b = ListeningBgw();
  RecordingServer* server = nullptr;
  uint64_t id = 0;
  // A server on another loop than the endpoint's, so that its deletion
  // waits on its own loop.
  for (uint64_t low = 1; low < 16 && server == nullptr; ++low) {
    b.Accept(BgwId(kMaster, low));
    RecordingServer* s = b.Server(BgwId(kMaster, low));
    if (s->GetMessageLoopByQuicFd() != b.e->msg_loop()) {
      server = s;
      id = BgwId(kMaster, low);
    }
  }
  ASSERT_NE(nullptr, server);
  // Taken while the server is alive; it is needed after the server has been deleted.
  base::MessageLoop* loop = server->GetMessageLoopByQuicFd();
  base::WaitableEvent blocked;
  base::WaitableEvent release;
  loop->PostTask(FROM_HERE, base::BindOnce(
                                [](base::WaitableEvent* b, base::WaitableEvent* r) {
                                  b->Signal();
                                  r->Wait();
                                },
                                &blocked, &release));
  // Waits until the loop is inside the blocking task, so that nothing queued from here on can run
  // before the release.
  blocked.Wait();
  // The server's pointer stays usable after RemoveClient only because its loop is blocked and the
  // deletion cannot run yet.
  RunOn(b.e->msg_loop(), [&] {
    b.e->RemoveClient(id);
    // The deletion now waits behind the blocked task; these come after it.
    server->SendDeleteRequest(1);
    // The qualified name calls the base class's method directly, bypassing any override in
    // RecordingServer, so that the real task is posted.
    server->net::RylQuicServer::SendAddMultiHostResp(0);
    server->SendStopLayerOneByPassReq();
  });
  release.Signal();
  // Runs behind the deletion and the posted tasks, so the zero counts below are read after both
  // handlers had their chance to log.
  RunOn(loop, [] {});
  EXPECT_EQ(0u, b.e->active_user_count());
  EXPECT_EQ(0u, LogCapture::Get().Count("RylQuicServer::StopLayerOneByPassMode"));
  EXPECT_EQ(0u, LogCapture::Get().Count("RylQuicServer::HandleAddMultiHostResp"));
}

}  // namespace
}  // namespace server_test
