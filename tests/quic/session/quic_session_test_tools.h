// Test support for connections (and the sessions built on them): fake
// alarms on one deterministic scheduler that also carries link deliveries,
// an in-memory writer over a seeded lossy link, a visitor that records
// every slot and can act as a bulk sender, a sniffer that parses every
// datagram on the link, and a client/server pair built from them.
#ifndef TESTS_QUIC_SESSION_QUIC_SESSION_TEST_TOOLS_H_
#define TESTS_QUIC_SESSION_QUIC_SESSION_TEST_TOOLS_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quic/congestion/congestion_test_tools.h"
#include "quic/core/quic_alarm.h"
#include "quic/core/quic_framer.h"
#include "quic/crypto/quic_random.h"
#include "quic/session/quic_connection.h"
#include "quic/core/quic_framer_test_util.h"

namespace net {
namespace test {

// Orders fake-alarm deadlines and link deliveries by due time (ties in
// insertion order) and advances the fake clock to each as it runs it.
class TestScheduler {
 public:
  using Task = std::function<void()>;
  using Handle = uint64_t;

  explicit TestScheduler(FakeClock* clock) : clock_(clock) {}
  TestScheduler(const TestScheduler&) = delete;
  TestScheduler& operator=(const TestScheduler&) = delete;

  FakeClock* clock() const { return clock_; }
  QuicTime Now() const { return clock_->Now(); }

  Handle Schedule(QuicTime due, Task task);
  void Cancel(Handle handle);
  bool empty() const { return queue_.empty(); }
  size_t size() const { return queue_.size(); }
  // The due time of the next task, or zero when there is none.
  QuicTime NextDue() const;

  // Runs the earliest task; false when there is none.
  bool RunNext();
  // Runs tasks until |done| holds (true) or nothing is due before |limit|
  // (false). The clock ends at the last task run, or at |limit| when the
  // queue ran dry before it.
  bool RunUntil(const std::function<bool()>& done, QuicTime limit);
  // Runs everything due within |delta| from now; the clock ends at now + delta.
  void RunFor(QuicTime::Delta delta);

 private:
  using Key = std::pair<QuicTime, Handle>;
  FakeClock* clock_;
  Handle next_handle_ = 1;
  std::map<Key, Task> queue_;
  std::map<Handle, QuicTime> due_of_;
};

// An alarm on the test scheduler.
class FakeAlarm : public QuicAlarm {
 public:
  FakeAlarm(Delegate* delegate, TestScheduler* scheduler, std::string name)
      : QuicAlarm(delegate), scheduler_(scheduler), name_(std::move(name)) {}
  ~FakeAlarm() override;

  const std::string& name() const { return name_; }
  // Runs the alarm now, as its timer would.
  void FireNow() { Fire(); }

 protected:
  void SetImpl() override;
  void CancelImpl() override;

 private:
  TestScheduler* scheduler_;
  std::string name_;
  TestScheduler::Handle handle_ = 0;
};

// A deterministic random source.
class SeededRandom : public QuicRandom {
 public:
  explicit SeededRandom(uint64_t seed) : engine_(seed) {}
  void RandBytes(void* data, size_t len) override;
  uint64_t RandUint64() override { return engine_(); }
  void Reseed(const void*, size_t) override {}

 private:
  std::mt19937_64 engine_;
};

// The alarms it makes are fake alarms on one scheduler.
class TestConnectionHelper : public QuicConnectionHelperInterface {
 public:
  TestConnectionHelper(TestScheduler* scheduler, uint64_t seed = 1)
      : scheduler_(scheduler), random_(seed) {}

  const QuicClock* GetClock() const override { return scheduler_->clock(); }
  QuicRandom* GetRandomGenerator() override { return &random_; }
  QuicAlarm* CreateAlarm(const std::string& name, bool is_client, QuicConnectionId connection_id,
                         QuicAlarm::Delegate* delegate) override;

  struct CreatedAlarm {
    std::string name;
    bool is_client;
    QuicConnectionId connection_id;
  };
  // In creation order.
  const std::vector<CreatedAlarm>& created_alarms() const { return created_alarms_; }

 private:
  TestScheduler* scheduler_;
  SeededRandom random_;
  std::vector<CreatedAlarm> created_alarms_;
};

// Parses every datagram it is shown with its own framer, so tests see the
// frames and packet numbers that leave. Keeps a digest of everything seen.
class PacketSniffer {
 public:
  // |perspective| is the receiving side's.
  PacketSniffer(Perspective perspective, const QuicVersionVector& versions);

  void SetDecrypter(std::unique_ptr<QuicDecrypter> decrypter);
  // Parses one datagram; what it shows is appended to the records below.
  void Observe(std::string_view datagram);

  // One entry per parsed data packet.
  struct Packet {
    QuicPacketNumber packet_number;
    bool version_flag;
    QuicPacketNumberLength packet_number_length;
    bool entropy_flag;
    std::vector<std::string> frames;  // DescribeFrame lines
    std::vector<QuicAckFrame> acks;
  };
  const std::vector<Packet>& packets() const { return packets_; }
  size_t datagrams() const { return datagrams_; }
  // FNV-1a over every packet's number and frame lines, in order.
  uint64_t digest() const { return digest_; }
  // Keeps only the digest and counts (long transfers).
  void set_keep_packets(bool keep) { keep_packets_ = keep; }
  size_t CountFrames(const std::string& prefix) const;

 private:
  RecordingFramerVisitor visitor_;
  QuicFramer framer_;
  std::vector<Packet> packets_;
  size_t datagrams_ = 0;
  uint64_t digest_ = 1469598103934665603ULL;
  bool keep_packets_ = true;
};

// Carries datagrams from one writer to one connection through the
// scheduler, with seeded loss, duplication, reordering and delay.
class TestLink {
 public:
  struct Impairment {
    double loss = 0;       // fraction dropped
    double duplicate = 0;  // fraction delivered twice
    double reorder = 0;    // fraction held back by |reorder_delay|
    QuicTime::Delta delay = QuicTime::Delta::Zero();
    QuicTime::Delta reorder_delay = QuicTime::Delta::FromMilliseconds(5);
  };

  TestLink(TestScheduler* scheduler, uint64_t seed) : scheduler_(scheduler), random_(seed) {}
  ~TestLink();

  void set_receiver(QuicConnection* receiver) { receiver_ = receiver; }
  void set_impairment(const Impairment& impairment) { impairment_ = impairment; }
  // The addresses the receiver sees.
  void set_addresses(const IPEndPoint& from, const IPEndPoint& to) {
    from_ = from;
    to_ = to;
  }
  const IPEndPoint& from() const { return from_; }
  void set_sniffer(PacketSniffer* sniffer) { sniffer_ = sniffer; }
  // Drops every datagram whose index (from 0) is in the set.
  void DropIndexes(std::set<uint64_t> indexes) { drop_indexes_ = std::move(indexes); }
  // Holds every datagram until Release (no delivery while held).
  void set_hold(bool hold) { hold_ = hold; }
  std::vector<std::string> TakeHeld();

  // Drops datagrams longer than |bytes| (a path MTU).
  void set_path_mtu(size_t bytes) { path_mtu_ = bytes; }

  void Send(std::string_view datagram);
  uint64_t sent() const { return index_; }
  uint64_t delivered() const { return delivered_; }
  uint64_t dropped() const { return dropped_; }

 private:
  void Deliver(const std::string& datagram);

  TestScheduler* scheduler_;
  std::mt19937_64 random_;
  QuicConnection* receiver_ = nullptr;
  PacketSniffer* sniffer_ = nullptr;
  Impairment impairment_;
  IPEndPoint from_;
  IPEndPoint to_;
  std::set<uint64_t> drop_indexes_;
  bool hold_ = false;
  size_t path_mtu_ = SIZE_MAX;
  std::vector<std::string> held_;
  uint64_t index_ = 0;
  uint64_t delivered_ = 0;
  uint64_t dropped_ = 0;
};

// An in-memory writer. It copies each datagram to its link, and fails the
// test when one data packet number leaves twice (the AES-GCM nonce rule).
class TestPacketWriter : public QuicPacketWriter {
 public:
  explicit TestPacketWriter(TestLink* link = nullptr) : link_(link) {}
  ~TestPacketWriter() override;

  WriteResult WritePacket(const char* buffer, size_t buf_len, const IPEndPoint& self_address,
                          const IPEndPoint& peer_address,
                          const SentPacketInfo* sent_packet_info) override;
  bool IsWriteBlockedDataBuffered() const override { return buffered_; }
  bool IsWriteBlocked() const override { return blocked_; }
  void SetWriteBlocked() override { blocked_ = true; }
  void SetWritable() override { blocked_ = false; }
  QuicByteCount GetMaxPacketSize(const IPEndPoint&) const override { return max_packet_size_; }

  void set_link(TestLink* link) { link_ = link; }
  void set_max_packet_size(QuicByteCount size) { max_packet_size_ = size; }
  void set_buffered(bool buffered) { buffered_ = buffered; }
  // The next write answers BLOCKED (taking the packet only when buffered).
  void BlockNextWrite() { block_next_ = true; }
  // The next write fails with |error|.
  void FailNextWrite(int error) { fail_next_ = error; }
  // Runs on every packet that leaves, with its number (0 for none).
  std::function<void(QuicPacketNumber)> on_write;
  // A completion: clears the mark and lets |connection| write.
  void Complete(QuicConnection* connection);

  // Every datagram that left, in order.
  const std::vector<std::string>& written() const { return written_; }
  const std::vector<QuicPacketNumber>& packet_numbers() const { return packet_numbers_; }
  size_t writes_attempted() const { return attempts_; }
  const IPEndPoint& last_peer_address() const { return last_peer_; }
  // Keeps only counts (long transfers).
  void set_keep_packets(bool keep) { keep_packets_ = keep; }
  bool* destroyed_flag = nullptr;

 private:
  TestLink* link_;
  QuicByteCount max_packet_size_ = kMaxPacketSize;
  bool buffered_ = false;
  bool blocked_ = false;
  bool block_next_ = false;
  int fail_next_ = 0;
  std::vector<std::string> written_;
  std::vector<QuicPacketNumber> packet_numbers_;
  std::set<QuicPacketNumber> seen_numbers_;
  size_t attempts_ = 0;
  IPEndPoint last_peer_;
  bool keep_packets_ = true;
};

// Hands out a writer made beforehand (the connection does not own it), or
// makes one that the connection owns.
class TestPacketWriterFactory : public QuicPacketWriterFactory {
 public:
  explicit TestPacketWriterFactory(TestPacketWriter* writer) : writer_(writer) {}
  QuicPacketWriter* Create(QuicConnection*) const override {
    return writer_ != nullptr ? writer_ : new TestPacketWriter();
  }

 private:
  TestPacketWriter* writer_;
};

// Records every slot. As a bulk sender it sends |bulk_bytes| of a
// deterministic pattern on one stream whenever the connection lets it.
class RecordingVisitor : public QuicConnectionVisitorInterface {
 public:
  RecordingVisitor() = default;

  void OnStreamFrame(const QuicStreamFrame& frame) override;
  void OnWindowUpdateFrame(const QuicWindowUpdateFrame& frame) override;
  void OnBlockedFrame(const QuicBlockedFrame& frame) override;
  void OnRstStream(const QuicRstStreamFrame& frame) override;
  void OnGoAway(const QuicGoAwayFrame& frame) override;
  void OnConnectionClosed(QuicErrorCode error, bool from_peer) override;
  void OnWriteBlocked() override { ++write_blocked; }
  void OnSuccessfulVersionNegotiation(const QuicVersion& version) override {
    negotiated_versions.push_back(version);
  }
  void OnCanWrite() override;
  void OnCongestionWindowChange(QuicByteCount congestion_window) override {
    congestion_windows.push_back(congestion_window);
  }
  void OnCongestionWindowChange(QuicTime) override { ++congestion_time_calls; }
  void OnConnectionMigration() override { ++migrations; }
  bool WillingAndAbleToWrite() const override;
  bool HasPendingHandshake() const override { return false; }
  bool HasOpenDynamicStreams() const override { return open_streams; }
  void OnConnectionTimeout(QuicErrorCode error) override { timeouts.push_back(error); }
  bool OnPublicReset(const QuicPublicResetPacket&) override {
    ++public_resets;
    return accept_public_reset;
  }
  void OnPacketHopReceived(QuicPacketNumber new_number, QuicPacketNumber last) override;
  void OnAlternativeDecrypterSuccess() override { ++alternative_decrypter_successes; }
  void OnUnableProcessPacket(QuicErrorCode error, const QuicEncryptedPacket&) override {
    unable_to_process.push_back(error);
  }
  void OnSaveDBError(int32_t code) override { save_db_errors.push_back(code); }

  // Bulk sending.
  void StartBulkSend(QuicConnection* connection, QuicStreamId stream_id, uint64_t bytes);
  uint64_t bulk_bytes_left() const { return bulk_total_ - bulk_offset_; }
  // The pattern byte at |offset| of the bulk stream (a hash of the offset).
  static char PatternByte(uint64_t offset);
  // The SHA-256 of |bytes| of the pattern.
  static std::string PatternSha256(uint64_t bytes);

  // Contiguous bytes received so far on |stream_id| (reassembled).
  const std::string& StreamData(QuicStreamId stream_id) { return streams_[stream_id].contiguous; }
  uint64_t StreamBytes(QuicStreamId stream_id) { return streams_[stream_id].contiguous_length; }
  // SHA-256 of the contiguous bytes of |stream_id|, kept as they arrive.
  std::string StreamSha256(QuicStreamId stream_id);
  // Keep only the running digest, not the bytes.
  void set_keep_stream_data(bool keep) { keep_stream_data_ = keep; }

  std::vector<std::string> stream_frames;  // DescribeStreamFrame lines
  std::vector<QuicWindowUpdateFrame> window_updates;
  std::vector<QuicBlockedFrame> blocked_frames;
  std::vector<QuicRstStreamFrame> rst_streams;
  std::vector<QuicGoAwayFrame> goaways;
  std::vector<std::pair<QuicErrorCode, bool>> closes;
  int write_blocked = 0;
  std::vector<QuicVersion> negotiated_versions;
  int can_write_calls = 0;
  std::vector<QuicByteCount> congestion_windows;
  int congestion_time_calls = 0;
  int migrations = 0;
  bool open_streams = false;
  std::vector<QuicErrorCode> timeouts;
  int public_resets = 0;
  bool accept_public_reset = false;
  std::vector<std::pair<QuicPacketNumber, QuicPacketNumber>> hops;
  // Runs on each hop report (as an owner would).
  std::function<void(QuicPacketNumber, QuicPacketNumber)> on_hop;
  int alternative_decrypter_successes = 0;
  std::vector<QuicErrorCode> unable_to_process;
  std::vector<int32_t> save_db_errors;
  // A frame slot called after OnConnectionClosed.
  bool frame_after_close = false;

 private:
  void NoteFrameSlot();

  struct StreamState {
    StreamState();
    ~StreamState();
    std::string contiguous;
    uint64_t contiguous_length = 0;
    std::map<uint64_t, std::string> pending;
    std::shared_ptr<void> sha;  // EVP_MD_CTX
  };
  std::map<QuicStreamId, StreamState> streams_;
  bool keep_stream_data_ = true;
  QuicConnection* bulk_connection_ = nullptr;
  QuicStreamId bulk_stream_ = 0;
  uint64_t bulk_total_ = 0;
  uint64_t bulk_offset_ = 0;
};

// Reaches the connection's private state for checks.
class QuicConnectionPeer {
 public:
  static QuicAlarm* AckAlarm(QuicConnection* c) { return c->ack_alarm_.get(); }
  static QuicAlarm* RetransmissionAlarm(QuicConnection* c) { return c->retransmission_alarm_.get(); }
  static QuicAlarm* SendAlarm(QuicConnection* c) { return c->send_alarm_.get(); }
  static QuicAlarm* ResumeWritesAlarm(QuicConnection* c) { return c->resume_writes_alarm_.get(); }
  static QuicAlarm* TimeoutAlarm(QuicConnection* c) { return c->timeout_alarm_.get(); }
  static QuicAlarm* OverallAlarm(QuicConnection* c) { return c->overall_alarm_.get(); }
  static QuicAlarm* PingAlarm(QuicConnection* c) { return c->ping_alarm_.get(); }
  static QuicAlarm* MtuDiscoveryAlarm(QuicConnection* c) { return c->mtu_discovery_alarm_.get(); }
  static QuicAlarm* FecAlarm(QuicConnection* c) { return c->fec_alarm_.get(); }
  // The nine, in construction order.
  static std::vector<QuicAlarm*> AllAlarms(QuicConnection* c);
  static QuicFramer* Framer(QuicConnection* c) { return &c->framer_; }
  static QuicPacketGenerator* Generator(QuicConnection* c) { return &c->packet_generator_; }
  static QuicSentPacketManager* SentPacketManager(QuicConnection* c) {
    return &c->sent_packet_manager_;
  }
  static bool AckQueued(QuicConnection* c) { return c->ack_queued_; }
  static size_t NumFecGroups(QuicConnection* c) { return c->fec_groups_.size(); }
  static const QuicEncryptedPacket* ConnectionClosePacket(QuicConnection* c) {
    return c->connection_close_packet_.get();
  }
  static QuicPacketNumber FirstForwardSecurePacket(QuicConnection* c) {
    return c->first_forward_secure_packet_;
  }
  static QuicByteCount MtuDiscoveryTarget(QuicConnection* c) { return c->mtu_discovery_target_; }
  static void SetMaxUndecryptablePackets(QuicConnection* c, size_t n) {
    c->max_undecryptable_packets_ = n;
  }
};

// AESG at ENCRYPTION_NONE with a fixed key and prefix (both directions, as
// this system's key installation does).
std::unique_ptr<QuicEncrypter> MakeAesgEncrypter();
std::unique_ptr<QuicDecrypter> MakeAesgDecrypter();

// One connection under test, with a peer framer that builds what it
// receives and a sniffer that parses what it sends.
class ConnectionHarness {
 public:
  static constexpr QuicConnectionId kConnectionId = 4294967296ULL;

  explicit ConnectionHarness(Perspective perspective, int32_t layer = 1,
                             QuicByteCount writer_max_packet_size = kMaxPacketSize,
                             IPEndPoint peer_address = ConnectionHarness::PeerAddress());
  ~ConnectionHarness();

  static IPEndPoint SelfAddress();
  static IPEndPoint PeerAddress();

  // A packet of the peer carrying |frames| (their records stay the
  // caller's). A server under test gets the version in every packet.
  std::string Build(QuicPacketNumber packet_number, const QuicFrames& frames);
  std::string BuildPing(QuicPacketNumber packet_number);
  void Deliver(const std::string& bytes);
  void DeliverFrom(const std::string& bytes, const IPEndPoint& from);
  void DeliverPing(QuicPacketNumber packet_number);
  void DeliverStream(QuicPacketNumber packet_number, QuicStreamId id, QuicStreamOffset offset,
                     std::string_view data);
  // An ACK of every packet the connection sent, with their entropy.
  QuicAckFrame AckOfAllSent() const;
  void DeliverAck(QuicPacketNumber packet_number, const QuicAckFrame& ack);
  // Sends |bytes| of pattern data on stream 5 from the connection.
  QuicConsumedData SendData(size_t bytes, QuicStreamOffset offset = 0, uint8_t data_flag = 0,
                            QuicStreamId id = 5);

  bool peer_sends_version = false;
  FakeClock clock;
  TestScheduler scheduler{&clock};
  TestConnectionHelper helper{&scheduler};
  TestLink link{&scheduler, 9};
  PacketSniffer sniffer;
  TestPacketWriter writer{&link};
  RecordingVisitor visitor;
  QuicFramer peer_framer;
  std::unique_ptr<QuicConnection> connection;

 private:
  TestEntropyCalculator entropy_calculator_;
};

// A client and a server connection joined by two links on one scheduler.
class ConnectionPair {
 public:
  struct Options {
    bool aesg = false;
    uint64_t seed = 1;
    QuicConnectionId connection_id = 4294967296ULL;
    QuicVersionVector client_versions = QuicSupportedVersions();
    QuicVersionVector server_versions = QuicSupportedVersions();
    int32_t layer = 1;
  };

  ConnectionPair() : ConnectionPair(Options()) {}
  explicit ConnectionPair(const Options& options);
  ~ConnectionPair();

  static IPEndPoint ClientAddress();
  static IPEndPoint ServerAddress();

  FakeClock clock;
  TestScheduler scheduler{&clock};
  TestConnectionHelper client_helper;
  TestConnectionHelper server_helper;
  TestLink to_server;
  TestLink to_client;
  PacketSniffer client_sniffer;  // what the server sends
  PacketSniffer server_sniffer;  // what the client sends
  TestPacketWriter client_writer;
  TestPacketWriter server_writer;
  RecordingVisitor client_visitor;
  RecordingVisitor server_visitor;
  std::unique_ptr<QuicConnection> client;
  std::unique_ptr<QuicConnection> server;

  // Runs until both bulk senders are done and every byte is acknowledged,
  // or |limit| from now.
  bool RunUntilQuiet(QuicTime::Delta limit);
};

}  // namespace test
}  // namespace net

#endif  // TESTS_QUIC_SESSION_QUIC_SESSION_TEST_TOOLS_H_
