// The socket system's build per work mode, the shared records, the library
// allocation rule and the gateway socket systems.
#include <malloc.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "client/korvane_stun_client_factory.h"
#include "engine/log_capture.h"
#include "engine/module_thread_manager.h"
#include "engine/registered_parameters.h"
#include "epoll/epoll_socket_low_port.h"
#include "transport/data_buffer.h"
#include "transport/library_allocation.h"
#include "transport/quic_engine.h"
#include "transport/quic_ryl_gw_system.h"
#include "transport/ryl_quic_socket_system.h"
#include "transport/transport_doubles.h"
#include "transport/udp_packet.h"

namespace transport_test {
namespace {

TEST(SocketSystemTest, ModeNamesAndConnectionIds) {
  const char* names[] = {" UE_MODE  ", " APP_MODE ", " RYL_FGW ", " RYL_BGW "};
  for (int32_t mode = 0; mode < 4; ++mode) {
    EXPECT_STREQ(net::RylQuicSocketSystem::GetModeName(mode), names[mode]);
  }
  EXPECT_STREQ(net::RylQuicSocketSystem::GetModeName(7), "ERROR SYSTEM");
  EXPECT_EQ(net::MakeLayerOneConnectionId(5), uint64_t{5} << 32);
  // A host number with its top bit set has to survive the move into bits 32 to 63, so it must be
  // widened to 64 bits before the shift.
  EXPECT_EQ(net::MakeLayerOneConnectionId(0x80000001u), 0x8000000100000000ull);
  EXPECT_EQ(net::MakeConnectionId(1, 2), (uint64_t{1} << 32) + 2);
  // The low half has to be widened as unsigned. If 0xFFFFFFFE were sign-extended to -2, the sum
  // would borrow from the upper half and give 0xFFFFFFFEFFFFFFFE.
  EXPECT_EQ(net::MakeConnectionId(0xFFFFFFFFu, 0xFFFFFFFEu), 0xFFFFFFFFFFFFFFFEull);
}

// Each row tells what init builds for one mode: the client and server modes get a second engine
// and a named socket manager, the two gateway modes get a relay instead. The first engine and the
// Tolm low port exist in all four.
TEST(SocketSystemTest, EachModeBuildsItsObjectsAndASecondInitReplacesThem) {
  struct Row {
    int32_t mode;
    bool layer_two;
    const char* manager;
    bool relay;
  } rows[] = {{net::UE_MODE, true, "UE_CLIENT", false},
              {net::APP_MODE, true, "APP_SERVER", false},
              {net::RYL_FGW, false, nullptr, true},
              {net::RYL_BGW, false, nullptr, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    auto journal = std::make_shared<Journal>();
    net::SetTransportMakers(DoubleMakers(journal));
    auto system = std::make_shared<net::RylQuicSocketSystem>();
    system->init(row.mode);
    net::QuicEngine* one = system->L1QuicEngine();
    ASSERT_NE(one, nullptr);
    // Port and engine have to point at each other, so both directions are compared.
    EXPECT_EQ(system->epoll_low_port()->quic_engine(), one);
    EXPECT_EQ(one->low_port(), system->epoll_low_port());
    EXPECT_NE(one->client_endpoint(), nullptr);
    EXPECT_NE(one->server_endpoint(), nullptr);
    EXPECT_NE(one->proxy(), nullptr);
    EXPECT_EQ(one->relay_if() != nullptr, row.relay);
    // The downcast is valid only because DoubleMakers is installed, whose maker builds a
    // RecordingLowPort. The same holds for the RecordingManager cast below.
    auto* port = static_cast<RecordingLowPort*>(system->tolm_low_port());
    ASSERT_NE(port, nullptr);
    net::QuicEngine* two = system->L2QuicEngine();
    EXPECT_EQ(two != nullptr, row.layer_two);
    if (row.layer_two) {
      // Only addresses are compared. The marker is a single char standing in the port's place, so
      // nothing may be read through it.
      EXPECT_EQ(static_cast<const void*>(two->low_port()), port->marker());
      EXPECT_EQ(port->engine(), two);
      EXPECT_EQ(two->relay_if(), nullptr);
      ASSERT_NE(system->socket_manager(), nullptr);
      EXPECT_EQ(static_cast<RecordingManager*>(system->socket_manager())->name(), row.manager);
    } else {
      EXPECT_EQ(system->socket_manager(), nullptr);
    }
    // Without a STUN client factory no direct connection is attached.
    EXPECT_TRUE(journal->Named("SetLayerOneDirectConnection").empty());

    system->init(row.mode);
    // The second init destroys what the first one built. With layer two there were two engines
    // with one client endpoint each, hence 2; a gateway mode had one engine, hence 1. The new
    // objects are still alive and not counted.
    EXPECT_EQ(journal->endpoints_destroyed.load(), row.layer_two ? 2 : 1);
    EXPECT_EQ(journal->relays_destroyed.load(), row.relay ? 1 : 0);
    EXPECT_EQ(journal->managers_destroyed.load(), row.layer_two ? 1 : 0);
    EXPECT_NE(system->L1QuicEngine(), nullptr);
  }
  net::SetTransportMakers({});
}

TEST(SocketSystemTest, AppClientModeAttachesADirectConnectionOnlyWithASTUNFactory) {
  auto journal = std::make_shared<Journal>();
  net::TransportMakers makers = DoubleMakers(journal);
  int made = 0;
  // The maker answers a null connection, yet the low port is still told about it, so the test
  // counts calls and does not look at the object.
  makers.direct_connection = [&made] {
    ++made;
    return std::shared_ptr<net::KorvaneLayerOneDirectConnectionIf>();
  };
  net::SetTransportMakers(makers);
  // The case without a factory runs first because the journal is shared and its counts add up: it
  // must leave 0 calls for the second pass to end at exactly 1.
  for (bool with_factory : {false, true}) {
    SCOPED_TRACE(with_factory);
    SetSTUNClientFactory(with_factory ? std::make_shared<KorvaneSTUNClientFactory>(
                                            1, std::vector<std::string>{"127.0.0.1"}, 3478)
                                      : nullptr);
    for (int32_t mode : {net::UE_MODE, net::APP_MODE}) {
      auto system = std::make_shared<net::RylQuicSocketSystem>();
      system->init(mode);
    }
    // Each pass builds a system in both modes, and a count of 1 shows that only one of the two
    // attaches the connection.
    EXPECT_EQ(journal->Named("SetLayerOneDirectConnection").size(), with_factory ? 1u : 0u);
    EXPECT_EQ(journal->Named("ResetSTUNClient").size(), with_factory ? 1u : 0u);
  }
  EXPECT_EQ(made, 1);
  // The factory is process-wide, so one left behind would change what later tests build.
  SetSTUNClientFactory(nullptr);
  net::SetTransportMakers({});
}

TEST(SocketSystemTest, WithoutMakersTheBuildCompletesAndCallsFailHonestly) {
  oxa_test::LogCapture capture;
  net::SetTransportMakers({});
  auto system = std::make_shared<net::RylQuicSocketSystem>();
  system->init(net::UE_MODE);
  EXPECT_EQ(capture.Count("RylQuicSocketSystem::init: Tolm low port not built"), 1);
  EXPECT_EQ(capture.Count("RylQuicSocketSystem::init: socket manager not built"), 1);
  net::QuicEngine* one = system->L1QuicEngine();
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->client_endpoint(), nullptr);
  net::IPEndPoint any;
  // Each of the three calls returns its own failure value (0, kClientNotFound, false) and logs one
  // line, which gives the count of 3 below.
  EXPECT_EQ(one->createClientEndPoint(1, any, any, 1, 0), 0u);
  EXPECT_EQ(one->connect(1, net::ClientConnectRequest()), net::kClientNotFound);
  EXPECT_FALSE(one->GetClientSelfAddress(1, &any));
  EXPECT_EQ(capture.Count("client endpoint not built"), 3);
  // The same system changes mode here, so the layer-two engine of the first build has to be gone
  // afterwards.
  system->init(net::RYL_FGW);
  EXPECT_EQ(capture.Count("QuicEngine::Initialize: relay not built"), 1);
  EXPECT_EQ(system->L2QuicEngine(), nullptr);
}

// --- Records ---

int64_t g_now = 0;
// Time moves only when the test adds to g_now, which makes the distances in the trace line exact.
int64_t TestClock() { return g_now; }

TEST(UdpPacketTest, HopTraceLineShowsTheFirstTimeThenTheDistances) {
  oxa_test::LogCapture capture;
  auto packet = std::make_unique<net::udpPacket>();
  packet->length = 33;
  // With the parameter at 0 nothing is stored and nothing is printed, so the hop added here cannot
  // show up in the line checked later.
  oxa::param::system_DumpHop().set_value(0);
  packet->AddHopTrace("Recv in net");
  EXPECT_TRUE(packet->hop_trace.empty());
  packet->DumpHopTrace(1, 7);
  EXPECT_TRUE(capture.Messages().empty());

  oxa::param::system_DumpHop().set_value(1);
  net::g_hop_trace_clock_for_test = &TestClock;
  g_now = 1700000000000000;
  packet->AddHopTrace("Recv in net");
  g_now += 50;
  packet->AddHopTrace("post L1 net data");
  g_now += 25;
  packet->AddHopTrace("Fetch by quic");
  // The third hop is 75 after the first but prints 25, since each distance counts from the hop
  // before. The id has its top bit set and has to print as unsigned: 2^63 + 2^32 is
  // 9223372041149743104.
  packet->DumpHopTrace(1, 0x8000000100000000ull);
  // The clock hook and the parameter are process-wide, so both are put back before the checks,
  // which may end the test early.
  net::g_hop_trace_clock_for_test = nullptr;
  oxa::param::system_DumpHop().set_value(0);
  std::vector<std::string> lines = capture.Messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Hop L1 Id: 9223372041149743104 len:33 \t:Recv in net 1700000000000000 "
                          " \t:post L1 net data 50  \t:Fetch by quic 25 "),
            std::string::npos)
      << lines[0];
}

// The third argument decides who frees the bytes. With false the array on the stack must be left
// alone, as freeing it would be invalid; with true the block belongs to the buffer and the test
// does not free it.
TEST(DataBufferTest, OwnedBytesAreFreedOthersLeftAlone) {
  uint8_t stack_bytes[4] = {1, 2, 3, 4};
  { net::DataBuffer borrowed(stack_bytes, sizeof(stack_bytes), false); }
  EXPECT_EQ(stack_bytes[3], 4);
  // LeakSanitizer reports these bytes if the destructor keeps them.
  auto* owned = static_cast<uint8_t*>(malloc(64));
  memset(owned, 7, 64);
  { net::DataBuffer buffer(owned, 64, true); }
}

// --- Allocation rule ---

TEST(LibraryAllocationTest, BelowTheLimitTakesSixtyFourBytesMore) {
  void* block = net::LibraryAllocate(99999999);
  ASSERT_NE(block, nullptr);
  // 99999999 + 64 is 100000063. malloc_usable_size may report more than was asked for, never less,
  // so the check is a lower bound.
  EXPECT_GE(malloc_usable_size(block), 100000063u);
  net::LibraryFree(block);
}

TEST(LibraryAllocationDeathTest, TheLimitIsABrokenInvariant) {
  // The limit itself is already refused, one byte above the size used in the test before. The
  // death test runs the call in a child process, so the abort does not end this one.
  EXPECT_DEATH(net::LibraryAllocate(100000000), "Check failed: size < 100 \\* 1000 \\* 1000\\. ");
}

// --- Gateway systems ---

class GatewaySystemTest : public ::testing::Test {
 protected:
  // The makers have to be in place before a gateway's init, which builds its engines from them.
  // The parameter is set to 1 so that creating an endpoint waits for the relay.
  void SetUp() override {
    net::SetTransportMakers(DoubleMakers(journal_));
    oxa::param::system_relay_enabled().set_value(1);
  }
  void TearDown() override { net::SetTransportMakers({}); }
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  oxa_test::LogCapture capture_;
};

TEST_F(GatewaySystemTest, EndpointNumbersStartAtTwoAndWaitForTheRelay) {
  net::QuicRylFrontGWSystem::init();
  EXPECT_EQ(capture_.Count("QuicRylFrontGWSystem::init ok"), 1);
  net::QuicRylFrontGWSystem* front = net::QuicRylFrontGWSystem::GetInstance();
  front->set_relay_retry_interval_for_test(base::TimeDelta::FromMilliseconds(1));
  journal_->relay_failures_left = 2;
  // Two scripted failures and then a success make three Connect calls. The double numbers its
  // first endpoint 1 while the gateway answers 2, so the returned number is not the double's own.
  EXPECT_EQ(net::CreateFgwServerEndPoint("127.0.0.1", 4433), 2u);
  EXPECT_EQ(journal_->relay_connects.load(), 3);
  std::vector<Call> listened = journal_->Named("createServerEndpoint");
  ASSERT_EQ(listened.size(), 1u);
  EXPECT_EQ(listened[0].local.ToString(), "127.0.0.1:4433");
  EXPECT_EQ(net::CreateFgwServerEndPoint("127.0.0.1", 4434), 3u);
  // An address that does not parse gives 0 and uses up no number: the next good call below gets 4,
  // right after 3.
  EXPECT_EQ(net::CreateFgwServerEndPoint("not an address", 4435), 0u);

  // relay_enabled 0: no wait, although the relay never connects.
  journal_->relay_never_connects = true;
  oxa::param::system_relay_enabled().set_value(0);
  const int before = journal_->relay_connects.load();
  EXPECT_EQ(net::CreateFgwServerEndPoint("127.0.0.1", 4436), 4u);
  EXPECT_EQ(journal_->relay_connects.load(), before);
  EXPECT_FALSE(net::QuicRylBackGWSystem::HasInstanceForTest());
}

TEST_F(GatewaySystemTest, StopEndsTheRelayWait) {
  net::QuicRylBackGWSystem::init();
  EXPECT_EQ(capture_.Count("QuicRylBackGWSystem::init ok"), 1);
  // With a relay that never connects, only the stop request can end the wait.
  journal_->relay_never_connects = true;
  net::QuicRylBackGWSystem* back = net::QuicRylBackGWSystem::GetInstance();
  // CreateBgwServerEndPoint blocks the test's thread, so the stop has to come from another one.
  // The thread is joined before the captured locals go out of scope.
  std::thread stopper([&] {
    // Stop once the wait has begun.
    EXPECT_TRUE(journal_->relay_tried.TimedWait(base::TimeDelta::FromSeconds(20)));
    back->RequestStop();
  });
  // A wait ended by the stop still yields a numbered endpoint; the missing relay shows only as one
  // log line.
  EXPECT_EQ(net::CreateBgwServerEndPoint("127.0.0.1", 4433), 2u);
  stopper.join();
  EXPECT_EQ(capture_.Count("relay not connected"), 1);
}

TEST_F(GatewaySystemTest, InitQuicModuleRunsTheGatewaySystemsThroughTheHook) {
  // No hook is set yet and the mode is not a gateway mode, so neither gateway instance may appear.
  EXPECT_TRUE(oxa::InitQuicModule(oxa::UE_MODE));
  EXPECT_FALSE(net::QuicRylFrontGWSystem::HasInstanceForTest());
  EXPECT_FALSE(net::QuicRylBackGWSystem::HasInstanceForTest());
  oxa::SetGatewaySystemInitHook(&net::InitGatewaySystem);
  EXPECT_TRUE(oxa::InitQuicModule(oxa::RYL_FGW));
  EXPECT_EQ(capture_.Count("QuicRylFrontGWSystem::init ok"), 1);
  EXPECT_TRUE(net::QuicRylFrontGWSystem::HasInstanceForTest());
  EXPECT_NE(net::QuicRylFrontGWSystem::GetInstance()->L1QuicEngine()->relay_if(), nullptr);
  oxa::SetGatewaySystemInitHook(nullptr);
}

}  // namespace
}  // namespace transport_test
