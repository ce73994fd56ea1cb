// The packet writer and its factory: over a recording low port for what
// reaches the low port and where the send hops are kept, and over the landed
// pool, epoll low port and proxy (with the socket-call seam) for the real
// send road and its completions.
#include "client/ryl_quic_packet_writer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/message_loop.h"
#include "client/ryl_packet_number_hop.h"
#include "client/ryl_quic_connection_helper.h"
#include "client/ryl_quic_packet_writer_factory.h"
#include "client/ryl_relay.h"
#include "device/db/database_service.h"
#include "engine/registered_parameters.h"
#include "epoll/ryl_epoll_proxy.h"
#include "epoll_doubles.h"
#include "epoll_test_support.h"
#include "quic/core/net_errors.h"
#include "quic/session/quic_connection.h"
#include "quic/session/quic_session_test_tools.h"
#include "transport/quic_engine.h"
#include "transport/ryl_quic_socket_system.h"

namespace net {
namespace {

using epoll_test::Counter;
using epoll_test::LogCapture;
using epoll_test::Loopback;
using epoll_test::RunOn;
using epoll_test::UdpPeer;

constexpr uint64_t kConnectionId = 0x5566778899AABBCCULL;

SentPacketInfo Info(QuicPacketNumber number, uint8_t data_flag = 0) {
  SentPacketInfo info;
  info.connection_id = kConnectionId;
  info.packet_number = number;
  info.data_flag = data_flag;
  return info;
}

// A datagram shaped like a data packet: public flags, connection id, bytes.
std::string Packet(uint8_t flags = 0x3C, size_t length = 100) {
  return epoll_test::Datagram(kConnectionId, length, flags, 'p');
}

// Records what reaches send_socket_data and answers as told.
class RecordingLowPort : public SocketLowPort {
 public:
  struct Send {
    int32_t fd;
    int32_t send_class;
    std::string data;
  };
  int32_t create_udp_socket(int32_t, int32_t) override { return 0; }
  int32_t bind_and_listen(int32_t, IPEndPoint, uint16_t*) override { return -1; }
  void bind_fd_ConnectionID(int32_t, uint64_t, IPEndPoint*) override {}
  int32_t send_socket_data(int32_t fd, int32_t send_class, const char* data, int32_t length,
                           const IPEndPoint*, const IPEndPoint*,
                           const WriteCompletionCallback*) override {
    sends.push_back(Send{fd, send_class, std::string(data, static_cast<size_t>(length))});
    return answer == 0 ? length : answer;
  }
  void register_event_callback(int32_t, void*, bool, SocketEventCallback) override {}
  int32_t read_socket_data(int32_t, char*, int32_t*, IPEndPoint*) override { return 0; }
  int32_t close_socket(int32_t) override { return -1; }
  base::MessageLoop* get_runtime_loop(int32_t) override { return nullptr; }

  std::vector<Send> sends;
  int32_t answer = 0;  // 0: the length
};

// A socket system, engine and proxy over the recording low port; the
// writer has no connection, so only paths that never call one run here.
struct RecordingStack {
  RecordingStack(int32_t mode, int32_t layer)
      : system(mode), engine(&system, layer, &port), proxy(&engine) {
    engine.set_proxy(&proxy);
  }
  RecordingLowPort port;
  RylQuicSocketSystem system;
  QuicEngine engine;
  RylEpollProxy proxy;
};

TEST(RylQuicPacketWriterTest, MaxPacketSizeFollowsWorkModeAndLayer) {
  struct Row {
    int32_t mode;
    int32_t layer;
    QuicByteCount size;
  };
  const Row rows[] = {{UE_MODE, 1, 1252},  {UE_MODE, 2, 1080},  {UE_MODE, 3, 1452},
                      {APP_MODE, 1, 1352}, {APP_MODE, 2, 1152}, {RYL_FGW, 1, 1352},
                      {RYL_BGW, 2, 1152},  {RYL_BGW, 0, 1452}};
  for (const Row& row : rows) {
    RecordingStack stack(row.mode, row.layer);
    RylQuicPacketWriterFactory factory(&stack.engine, Loopback(1000), Loopback(2000));
    std::unique_ptr<QuicPacketWriter> writer(factory.Create(nullptr));
    EXPECT_EQ(row.size, writer->GetMaxPacketSize(Loopback(2000)))
        << "mode " << row.mode << " layer " << row.layer;
    // A configured MTU is kept but changes nothing.
    static_cast<RylQuicPacketWriter*>(writer.get())->SetMtu(900);
    EXPECT_EQ(row.size, writer->GetMaxPacketSize(Loopback(2000)));
    EXPECT_EQ(row.layer == 1, writer->IsWriteBlockedDataBuffered());
  }
}

TEST(RylQuicPacketWriterTest, SendClassResultAndMarkerAsTheLowPortSeesThem) {
  struct Row {
    const char* name;
    bool with_info;
    uint8_t data_flag;
    int32_t answer;  // of the low port; 0 is the length
    int32_t send_class;
    WriteStatus status;
    int32_t value;  // bytes or error
    bool blocked;
  };
  const Row rows[] = {
      {"public reset", false, 0, 0, 1, WRITE_STATUS_OK, 100, false},
      {"data flag 0", true, 0, 0, 1, WRITE_STATUS_OK, 100, false},
      {"data flag 1", true, 1, 0, 2, WRITE_STATUS_OK, 100, false},
      {"data flag 0x80", true, 0x80, 0, 2, WRITE_STATUS_OK, 100, false},
      {"would block", true, 0, -1, 1, WRITE_STATUS_BLOCKED, -1, true},
      {"failed", true, 0, -2, 1, WRITE_STATUS_ERROR, -2, false},
      {"other error", true, 0, -7, 1, WRITE_STATUS_ERROR, -7, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RecordingStack stack(UE_MODE, 1);
    stack.port.answer = row.answer;
    RylQuicPacketWriter writer(nullptr, &stack.engine, Loopback(1000), Loopback(2000));
    writer.set_socket_fd(100007);
    writer.set_next_send_hop(kInitialNextSendHop);
    writer.set_reserve_bits(0x40);
    const std::string packet = Packet(0x3C);
    const std::string before = packet;
    SentPacketInfo info = Info(7, row.data_flag);
    WriteResult result = writer.WritePacket(packet.data(), packet.size(), Loopback(1000),
                                            Loopback(2000), row.with_info ? &info : nullptr);
    EXPECT_EQ(row.status, result.status);
    EXPECT_EQ(row.value, result.bytes_written);
    EXPECT_EQ(row.blocked, writer.IsWriteBlocked());
    ASSERT_EQ(1u, stack.port.sends.size());
    EXPECT_EQ(100007, stack.port.sends[0].fd);
    EXPECT_EQ(row.send_class, stack.port.sends[0].send_class);
    std::string marked = before;
    marked[0] = static_cast<char>(0x3C | 0x40);
    EXPECT_EQ(marked, stack.port.sends[0].data);
    EXPECT_EQ(before, packet);
  }
}

TEST(RylQuicPacketWriterTest, RefusesADatagramLongerThanTheLargestPacket) {
  RecordingStack stack(UE_MODE, 1);
  RylQuicPacketWriter writer(nullptr, &stack.engine, Loopback(1000), Loopback(2000));
  writer.set_socket_fd(100007);
  writer.set_next_send_hop(kInitialNextSendHop);
  const std::string longest = Packet(0x3C, kMaxPacketSize);
  const std::string longer = Packet(0x3C, kMaxPacketSize + 1);
  SentPacketInfo info = Info(1);
  EXPECT_EQ(WRITE_STATUS_OK,
            writer.WritePacket(longest.data(), longest.size(), {}, Loopback(2000), &info).status);
  WriteResult result = writer.WritePacket(longer.data(), longer.size(), {}, Loopback(2000), &info);
  EXPECT_EQ(WRITE_STATUS_ERROR, result.status);
  EXPECT_EQ(ERR_MSG_TOO_BIG, result.error_code);
  EXPECT_EQ(1u, stack.port.sends.size());
}

// The layer engine: answers the host id of the one connection it knows and
// records the save failures it hears.
class RecordingLayerEngine : public QuicEngineObserver {
 public:
  RecordingLayerEngine(int32_t layer, int32_t host_id) : layer_(layer), host_id_(host_id) {}
  void OnSaveDBError(int32_t ue_id) override { save_errors.push_back(ue_id); }
  void OnConnectionTimeoutNotify(int32_t) override {}
  void OnConnectionResultNotify(int32_t, int32_t, int32_t, bool, int32_t) override {}
  void OnConnectionClosedNotify(int32_t, int32_t) override {}
  int32_t GetUeIdByConnectionID(int32_t layer, uint64_t connection_id) override {
    return layer == layer_ && connection_id == kConnectionId ? host_id_ : -1;
  }
  uint64_t GetConnectionIdByUeId(int32_t, int32_t) override { return 0; }
  base::MessageLoop* GetEngineLoop() override { return nullptr; }
  RylQuicSocketSystem* GetSocketSystem() override { return nullptr; }

  std::vector<int32_t> save_errors;

 private:
  int32_t layer_;
  int32_t host_id_;
};

// The real database in the test's directory, its send-hop saves counted
// and, when told, refused.
class SendHopDb : public oxa::DatabaseService {
 public:
  explicit SendHopDb(const std::string& file) : oxa::DatabaseService(file, "db-key") {}
  bool SaveNextSendHopInfo(uint64_t id, uint64_t hop) override {
    ++saves;
    return !refuse && oxa::DatabaseService::SaveNextSendHopInfo(id, hop);
  }
  // The stored send hop; 0 without a row.
  uint64_t Stored() {
    oxa::NextHopInfo info;
    return GetNextHopInfo(kConnectionId, &info) == 0 ? info.next_send_hop : 0;
  }
  int saves = 0;
  bool refuse = false;
};

// A relay control connection that keeps every layer-one message.
class RecordingRelayCtrl : public RylRelayCtrlIf {
 public:
  struct Message {
    int32_t kind;
    std::string record;
  };
  explicit RecordingRelayCtrl(std::vector<Message>* messages) : messages_(messages) {}
  int32_t Connect() override { return 0; }
  int32_t SendData(int32_t, uint32_t, uint32_t, const char*, size_t) override { return -1; }
  int32_t SendLayerOneMsgReq(int32_t kind, const char* data, size_t length) override {
    messages_->push_back(Message{kind, std::string(data, length)});
    return static_cast<int32_t>(length);
  }
  void SetRelayEventHandle(RylQuicRelayEventHandleIf*) override {}

 private:
  std::vector<Message>* messages_;
};

// A connection built with the production helper and writer factory over the
// recording stack, its engine holding a database, a layer engine and, in the
// gateway modes, a relay over the recording control connection. The
// writer starts from the first hop a client gives a new connection.
struct HopStack {
  static constexpr int32_t kLayerEngineHostId = 0x0ABC;

  HopStack(int32_t mode, int32_t layer, uint32_t host_id, const std::string& db_file)
      : stack(mode, layer), layer_engine(layer, kLayerEngineHostId), db(db_file) {
    SetRylRelayCtrlMaker([this](RylQuicSocketSystem*, QuicEngine*) {
      return RelayControl{std::make_unique<RecordingRelayCtrl>(&relay_messages), nullptr};
    });
    if (mode == RYL_FGW || mode == RYL_BGW) {
      MadeRelay made = MakeRylRelay(&stack.engine);
      stack.engine.set_relay(std::move(made.owner), made.relay);
    }
    SetRylRelayCtrlMaker(nullptr);
    stack.engine.set_db(&db);
    stack.engine.set_observer(&layer_engine);
    helper = std::make_unique<RylQuicConnectionHelper>(&stack.engine);
    RylQuicPacketWriterFactory factory(&stack.engine, Loopback(1000), Loopback(2000));
    connection = std::make_unique<QuicConnection>(kConnectionId, Loopback(2000), helper.get(),
                                                  factory, false, IS_CLIENT, false,
                                                  QuicSupportedVersions());
    connection->set_visitor(&visitor);
    writer.reset(static_cast<RylQuicPacketWriter*>(connection->writer()));
    writer->set_socket_fd(100007);
    writer->set_host_id(host_id);
    writer->set_next_send_hop(kInitialNextSendHop);
  }
  WriteResult Write(QuicPacketNumber number) {
    const std::string packet = Packet();
    SentPacketInfo info = Info(number);
    return writer->WritePacket(packet.data(), packet.size(), {}, Loopback(2000), &info);
  }

  RecordingStack stack;
  RecordingLayerEngine layer_engine;
  SendHopDb db;
  std::vector<RecordingRelayCtrl::Message> relay_messages;
  test::RecordingVisitor visitor;
  std::unique_ptr<RylQuicConnectionHelper> helper;
  // Destroyed after its connection, which does not own it.
  std::unique_ptr<RylQuicPacketWriter> writer;
  std::unique_ptr<QuicConnection> connection;
};

TEST(RylQuicPacketWriterTest, TheSendHopRisesInWholeStepsAndIsKeptWhereTheWorkModeKeepsIt) {
  constexpr uint32_t kHost = 0x00000123;
  constexpr uint32_t kRestorable = kHost | kRestorableHostBit;
  // The gateway's record: host id then hop, little-endian, packed.
  const std::string kRelayRecord("\x23\x01\x00\x00\x00\x6A\x18\x00\x00\x00\x00\x00", 12);
  static_assert(7 * kHopStep + 1 == 1400001 && 8 * kHopStep == 1600000 &&
                1600000 == 0x186A00);
  struct Row {
    const char* name;
    int32_t mode;
    int32_t layer;
    uint32_t host_id;
    QuicPacketNumber number;
    uint64_t hop;       // after the write
    uint64_t stored;    // in the database, 0 for none
    bool to_relay;      // the record above went to the relay
  };
  const Row rows[] = {
      // From two steps to eight in one call.
      {"device L1", UE_MODE, 1, kHost, 1400001, 1600000, 1600000, false},
      {"app L1", APP_MODE, 1, kHost, 1400001, 1600000, 1600000, false},
      {"device L2", UE_MODE, 2, kHost, 1400001, 1600000, 1600000, false},
      {"app L2", APP_MODE, 2, kHost, 1400001, 1600000, 1600000, false},
      {"restorable host on L1", UE_MODE, 1, kRestorable, 1400001, 1600000, 1600000, false},
      {"restorable host on L2", UE_MODE, 2, kRestorable, 1400001, 400000, 0, false},
      {"restorable host on app L2", APP_MODE, 2, kRestorable, 1400001, 400000, 0, false},
      {"front gateway L1", RYL_FGW, 1, kHost, 1400001, 1600000, 0, true},
      {"back gateway L1", RYL_BGW, 1, kHost, 1400001, 1600000, 0, true},
      {"restorable host on gateway L2", RYL_FGW, 2, kRestorable, 1400001, 400000, 0, false},
      // The margin: a hop at least 100000 above the number stays.
      {"at the margin", UE_MODE, 1, kHost, 300000, 400000, 0, false},
      {"past the margin", UE_MODE, 1, kHost, 300001, 600000, 600000, false},
  };
  int file = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HopStack hops(row.mode, row.layer, row.host_id, "hop" + std::to_string(file++) + ".db");
    EXPECT_EQ(WRITE_STATUS_OK, hops.Write(row.number).status);
    // The largest number the hop covers keeps it: nothing more is kept.
    EXPECT_EQ(WRITE_STATUS_OK, hops.Write(row.hop - kHopMargin).status);
    EXPECT_EQ(2u, hops.stack.port.sends.size());
    EXPECT_EQ(row.hop, hops.writer->next_send_hop());
    EXPECT_EQ(0u, (row.hop - kInitialNextSendHop) % kHopStep);
    EXPECT_EQ(row.stored, hops.db.Stored());
    EXPECT_EQ(row.stored != 0 ? 1 : 0, hops.db.saves);
    ASSERT_EQ(row.to_relay ? 1u : 0u, hops.relay_messages.size());
    if (row.to_relay) {
      EXPECT_EQ(kRelayNextSendHopKind, hops.relay_messages[0].kind);
      EXPECT_EQ(kRelayRecord, hops.relay_messages[0].record);
    }
    EXPECT_TRUE(hops.layer_engine.save_errors.empty());
  }
}

TEST(RylQuicPacketWriterTest, AHopThatCannotBeKeptIsReportedAndStaysRaised) {
  LogCapture::Get().Install();
  struct Row {
    const char* name;
    int32_t mode;
    int32_t layer;
    bool refuse;     // the database refuses the save
    bool no_db;      // the engine has no database
    std::vector<int32_t> reported;
    const char* line;
  };
  const Row rows[] = {
      {"refused on L1", UE_MODE, 1, true, false, {HopStack::kLayerEngineHostId},
       "RylQuicPacketWriter::OnSaveDBError in L1 connectionId=6153737369425722316"},
      {"refused on L2", APP_MODE, 2, true, false, {HopStack::kLayerEngineHostId},
       "RylQuicPacketWriter::OnSaveDBError in L2 connectionId=6153737369425722316"},
      {"no database", UE_MODE, 1, false, true, {HopStack::kLayerEngineHostId},
       "RylQuicPacketWriter::OnSaveDBError in L1"},
      // The interim relay control connection refuses every send.
      {"relay refuses", RYL_FGW, 1, false, false, {},
       "the relay refused the next_send_hop of connectionId=6153737369425722316"},
  };
  static_assert(kConnectionId == 6153737369425722316ULL);
  int file = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture::Get().Clear();
    HopStack hops(row.mode, row.layer, 0x123, "refused" + std::to_string(file++) + ".db");
    if (row.mode == RYL_FGW) {
      MadeRelay interim = MakeRylRelay(&hops.stack.engine);
      hops.stack.engine.set_relay(std::move(interim.owner), interim.relay);
    }
    hops.db.refuse = row.refuse;
    if (row.no_db) hops.stack.engine.set_db(nullptr);
    EXPECT_EQ(WRITE_STATUS_OK, hops.Write(1400001).status);
    EXPECT_EQ(1u, hops.stack.port.sends.size());
    EXPECT_EQ(1600000u, hops.writer->next_send_hop());
    EXPECT_EQ(row.reported, hops.layer_engine.save_errors);
    EXPECT_EQ(1u, LogCapture::Get().Count(row.line));
    EXPECT_EQ(0u, hops.db.Stored());
  }
}

TEST(RylQuicPacketWriterDeathTest, WritingWithoutADescriptorIsABrokenInvariant) {
  RecordingStack stack(UE_MODE, 1);
  RylQuicPacketWriter writer(nullptr, &stack.engine, Loopback(1000), Loopback(2000));
  const std::string packet = Packet();
  EXPECT_DEATH(writer.WritePacket(packet.data(), packet.size(), {}, Loopback(2000), nullptr),
               "without a socket descriptor");
}

// The recording visitor, also waking the test on each can-write call and
// close (its records are read on the loop).
class WriterVisitor : public test::RecordingVisitor {
 public:
  void OnCanWrite() override {
    RecordingVisitor::OnCanWrite();
    can_write.Notify();
  }
  void OnConnectionClosed(QuicErrorCode error, bool from_peer) override {
    RecordingVisitor::OnConnectionClosed(error, from_peer);
    closed.Notify();
  }
  Counter can_write;
  Counter closed;
};

// A client connection built on the protocol loop of its descriptor, with the
// production helper and writer, sending to a plain loopback peer.
class WriterOnLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Get().Install();
    // The capture is process-wide: each test reads only its own lines.
    LogCapture::Get().Clear();
    oxa::channel::system_Alarm().set_enabled(1);
    epoll_test::InstallRefusingSendto();
    epoll_test::SizePool(0, 0, 2);
    stack_ = epoll_test::MakeStack();
    endpoint_ = epoll_test::Keep(
        new epoll_test::ClientEndpointDouble(stack_, epoll_test::Keep(new epoll_test::RecordingUser)));
    ASSERT_GT(endpoint_->Create(Loopback(0)), 0);
    loop_ = stack_->port.get_runtime_loop(endpoint_->fd());
    self_ = Loopback(endpoint_->port());
    visitor_ = epoll_test::Keep(new WriterVisitor);
    RunOn(loop_, [this] {
      helper_ = std::make_unique<RylQuicConnectionHelper>(&stack_->engine);
      RylQuicPacketWriterFactory factory(&stack_->engine, self_, peer_.address());
      connection_ = std::make_unique<QuicConnection>(kConnectionId, peer_.address(),
                                                     helper_.get(), factory, false, IS_CLIENT,
                                                     false, QuicSupportedVersions());
      connection_->set_visitor(visitor_);
      writer_.reset(static_cast<RylQuicPacketWriter*>(connection_->writer()));
      writer_->set_socket_fd(endpoint_->fd());
      writer_->set_reserve_bits(0x80);
    });
  }
  void TearDown() override { DeleteConnection(); }
  // The connection and its writer go in one task on their loop.
  void DeleteConnection() {
    RunOn(loop_, [this] {
      connection_.reset();
      writer_.reset();
    });
  }
  WriteResult Write(const std::string& bytes, const SentPacketInfo* info) {
    WriteResult result;
    RunOn(loop_, [&] {
      result = writer_->WritePacket(bytes.data(), bytes.size(), self_, peer_.address(), info);
    });
    return result;
  }
  bool Blocked() {
    bool blocked = false;
    RunOn(loop_, [&] { blocked = writer_->IsWriteBlocked(); });
    return blocked;
  }

  epoll_test::Stack* stack_ = nullptr;
  epoll_test::ClientEndpointDouble* endpoint_ = nullptr;
  base::MessageLoop* loop_ = nullptr;
  IPEndPoint self_;
  UdpPeer peer_;
  WriterVisitor* visitor_ = nullptr;
  std::unique_ptr<RylQuicConnectionHelper> helper_;
  std::unique_ptr<QuicConnection> connection_;
  std::unique_ptr<RylQuicPacketWriter> writer_;
};

TEST_F(WriterOnLoopTest, TheMarkerGoesOnTheWireWhileTheConnectionsBytesStayAsTheyWere) {
  SetPacketHistoryEnabled(true);
  const std::string data_packet = Packet(0x3C, 200);
  const std::string public_reset = Packet(0x0E, 40);
  const std::string data_before = data_packet, reset_before = public_reset;
  SentPacketInfo info = Info(400001);
  EXPECT_EQ(200, Write(data_packet, &info).bytes_written);
  EXPECT_EQ(40, Write(public_reset, nullptr).bytes_written);
  SetPacketHistoryEnabled(false);
  std::string marked_data = data_before, marked_reset = reset_before;
  marked_data[0] = static_cast<char>(0x3C | 0x80);
  marked_reset[0] = static_cast<char>(0x0E | 0x80);
  EXPECT_EQ(marked_data, peer_.Receive());
  EXPECT_EQ(marked_reset, peer_.Receive());
  EXPECT_EQ(data_before, data_packet);
  EXPECT_EQ(reset_before, public_reset);
  // One history line, for the packet that has a number.
  EXPECT_EQ(1u, LogCapture::Get().Count(" send_packet_number:400001 rv=200"));
  EXPECT_EQ(1u, LogCapture::Get().Count(" send_packet_number:"));
}

TEST_F(WriterOnLoopTest, WouldBlockMarksTheWriterUntilTheCompletionLetsTheConnectionWrite) {
  // The count is process-wide and earlier tests refuse sends too.
  const int refused_before = epoll_test::RefusedSendCount();
  epoll_test::RefuseNextSends(1, EAGAIN);
  SentPacketInfo info = Info(9);
  WriteResult result = Write(Packet(), &info);
  EXPECT_EQ(WRITE_STATUS_BLOCKED, result.status);
  // The socket takes datagrams again at once: its writable report runs the
  // completion on the loop, which clears the mark and lets the connection write.
  ASSERT_TRUE(visitor_->can_write.WaitFor(1));
  EXPECT_FALSE(Blocked());
  EXPECT_EQ(0, visitor_->closed.value());
  EXPECT_EQ(100, Write(Packet(), &info).bytes_written);
  EXPECT_EQ(refused_before + 1, epoll_test::RefusedSendCount());
}

TEST_F(WriterOnLoopTest, AHardSendErrorIsAnErrorResultAndBlocksNothing) {
  epoll_test::RefuseNextSends(1, EHOSTUNREACH);
  SentPacketInfo info = Info(9);
  WriteResult result = Write(Packet(), &info);
  EXPECT_EQ(WRITE_STATUS_ERROR, result.status);
  EXPECT_EQ(ERR_FAILED, result.error_code);
  EXPECT_FALSE(Blocked());
}

TEST_F(WriterOnLoopTest, ANumberNearExhaustionReportsSaveErrorThreeToTheVisitor) {
  struct Row {
    QuicPacketNumber number;
    bool with_info;
    std::vector<int32_t> reported;
  };
  const Row rows[] = {{0xFFFEFFFFFFFFULL, true, {}},
                      {0xFFFF00000000ULL, true, {3}},
                      {0xFFFFFFFFFFFFULL, true, {3}},
                      {400001, true, {}},
                      // Without information there is no number to check.
                      {0, false, {}}};
  for (const Row& row : rows) {
    SentPacketInfo info = Info(row.number);
    EXPECT_EQ(WRITE_STATUS_OK, Write(Packet(), row.with_info ? &info : nullptr).status);
    std::vector<int32_t> reported;
    RunOn(loop_, [&] {
      reported.swap(visitor_->save_db_errors);
    });
    EXPECT_EQ(row.reported, reported) << row.number;
  }
}

TEST_F(WriterOnLoopTest, ACompletionAfterTheWriterIsGoneDoesNothing) {
  epoll_test::RefuseNextSends(1, EAGAIN);
  RunOn(loop_, [&] {
    SentPacketInfo info = Info(9);
    const std::string packet = Packet();
    EXPECT_EQ(WRITE_STATUS_BLOCKED,
              writer_->WritePacket(packet.data(), packet.size(), self_, peer_.address(), &info)
                  .status);
    // Deleted in the task that saw the refusal, before the writable report.
    connection_.reset();
    writer_.reset();
  });
  ASSERT_TRUE(LogCapture::Get().WaitFor("EpollSocketLowPort::HandleSocketCanWrite"));
  RunOn(loop_, [] {});  // the completion ran in that task
  EXPECT_EQ(0, visitor_->can_write.value());
}

TEST_F(WriterOnLoopTest, TheConnectionsNineAlarmsComeFromTheHelperOnItsLoop) {
  const char* const kNames[] = {"ack_alarm",           "retransmission_alarm_",
                                "send_alarm_",         "resume_writes_alarm_",
                                "timeout_alarm_",      "overall_alarm_",
                                "ping_alarm_",         "mtu_discovery_alarm_",
                                "fec_alarm_"};
  std::vector<std::string> lines = LogCapture::Get().Lines(
      " ,conneciontId is " + std::to_string(kConnectionId) + " , layer=1 ,isClient=1");
  ASSERT_EQ(9u, lines.size());
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_NE(std::string::npos, lines[i].find("QuicAlarm created ,id ")) << lines[i];
    EXPECT_NE(std::string::npos, lines[i].find(std::string(" ,name is ") + kNames[i] + " ,"))
        << lines[i];
  }
}

}  // namespace
}  // namespace net
