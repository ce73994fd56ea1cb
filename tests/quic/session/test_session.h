// Small subclasses of the stream layer for tests: a session that creates
// TestStreams and owns a TestCryptoStream, and a connection that records the
// control frames and closes it is asked to send instead of sending them.
#ifndef TESTS_QUIC_SESSION_TEST_SESSION_H_
#define TESTS_QUIC_SESSION_TEST_SESSION_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quic/core/crypto_handshake_message.h"
#include "quic/core/quic_alarm.h"
#include "quic/core/quic_config.h"
#include "quic/session/quic_connection.h"
#include "quic/session/quic_connection_helper_interface.h"
#include "quic/session/quic_crypto_stream.h"
#include "quic/session/quic_packet_writer_factory.h"
#include "quic/session/quic_session.h"
#include "quic/session/reliable_quic_stream.h"
#include "quic/session/quic_session_test_tools.h"

namespace net {
namespace test {

// Frames the stream layer asks the connection for, in order.
struct SentControl {
  enum Kind { kRstStream, kBlocked, kWindowUpdate, kClose } kind;
  QuicStreamId id = 0;
  uint64_t value = 0;  // RST bytes written, WINDOW_UPDATE offset, close code
  int32_t rst_error = 0;
  std::string details;
};

// Records RST_STREAM, BLOCKED, WINDOW_UPDATE and closes. A close is applied
// once, through the generator-delegate close, so connected() turns false and
// the visitor hears OnConnectionClosed as from a real close.
class RecordingConnection : public QuicConnection {
 public:
  RecordingConnection(QuicConnectionHelperInterface* helper, TestPacketWriter* writer,
                      Perspective perspective, QuicConnectionId connection_id = 42);
  ~RecordingConnection() override;

  void SendRstStream(QuicStreamId id, QuicRstStreamErrorCode error,
                     QuicStreamOffset bytes_written) override;
  void SendBlocked(QuicStreamId id) override;
  void SendWindowUpdate(QuicStreamId id, QuicStreamOffset byte_offset) override;
  void SendConnectionClose(QuicErrorCode error) override;
  void SendConnectionCloseWithDetails(QuicErrorCode error, const std::string& details) override;

  std::vector<SentControl> Take(SentControl::Kind kind);
  const std::vector<SentControl>& sent() const { return sent_; }
  // The first close, or QUIC_NO_ERROR.
  QuicErrorCode close_error() const;
  std::string close_details() const;
  size_t num_closes() const;
  void SetSmoothedRtt(QuicTime::Delta rtt);

 private:
  std::vector<SentControl> sent_;
};

class TestSession;

// A data stream that reads everything it can, with Readv or with the
// readable regions, and closes its read side at the FIN.
class TestStream : public ReliableQuicStream {
 public:
  TestStream(QuicStreamId id, TestSession* session, QuicPriority priority);
  ~TestStream() override;

  void OnDataAvailable() override;
  QuicPriority EffectivePriority() const override { return priority_; }
  void OnCanWrite() override;

  void set_read_with_regions(bool regions) { read_with_regions_ = regions; }
  // False stops reading (bytes stay buffered) until set again.
  void set_reading(bool reading) { reading_ = reading; }
  const std::string& read() const { return read_; }
  // Kept only while |keep_read| is set; the digest and count always are.
  void set_keep_read(bool keep) { keep_read_ = keep; }
  uint64_t bytes_read() const { return bytes_read_; }
  std::string Sha256() const;
  int data_available_calls() const { return data_available_calls_; }
  int can_write_calls() const { return can_write_calls_; }

 private:
  void ReadAvailable();

  TestSession* test_session_;
  QuicPriority priority_;
  bool read_with_regions_ = false;
  bool reading_ = true;
  bool keep_read_ = true;
  std::string read_;
  uint64_t bytes_read_ = 0;
  struct Sha;
  std::unique_ptr<Sha> sha_;
  int data_available_calls_ = 0;
  int can_write_calls_ = 0;
};

class TestCryptoStream : public QuicCryptoStream {
 public:
  explicit TestCryptoStream(QuicSession* session) : QuicCryptoStream(session) {}

  void OnHandshakeMessage(const CryptoHandshakeMessage& message) override {
    QuicCryptoStream::OnHandshakeMessage(message);
    messages_.push_back(message);
    // As a handshake that refuses the peer's message does.
    if (close_on_message_) CloseConnection(QUIC_HANDSHAKE_FAILED);
  }
  void set_close_on_message(bool close) { close_on_message_ = close; }
  QuicPriority EffectivePriority() const override { return 1; }

  const std::vector<CryptoHandshakeMessage>& messages() const { return messages_; }
  void SetHandshakeConfirmed() {
    set_encryption_established(true);
    set_handshake_confirmed(true);
  }

 private:
  std::vector<CryptoHandshakeMessage> messages_;
  bool close_on_message_ = false;
};

// What a session's WritevData was asked to send.
struct StreamWrite {
  QuicStreamId id;
  QuicStreamOffset offset;
  size_t length;
  bool fin;
  std::string data;
};

class TestSession : public QuicSession {
 public:
  // Takes over |connection|. Call Initialize() afterwards.
  TestSession(QuicConnection* connection, const QuicConfig& config);
  ~TestSession() override;

  ReliableQuicStream* CreateIncomingDynamicStream(QuicStreamId id) override;
  ReliableQuicStream* CreateOutgoingDynamicStream() override;
  QuicCryptoStream* GetCryptoStream() override { return &crypto_stream_; }
  void OnConnectionClosed(QuicErrorCode error, bool from_peer) override;
  void OnWindowUpdateFrame(const QuicWindowUpdateFrame& frame) override {
    ++window_updates_received;
    QuicSession::OnWindowUpdateFrame(frame);
  }
  void OnBlockedFrame(const QuicBlockedFrame& frame) override {
    ++blocked_received;
    QuicSession::OnBlockedFrame(frame);
  }

  // With a write budget set, writes are recorded instead of reaching the
  // connection, and at most the budget's bytes are taken in each call
  // (a fin goes with the last byte taken).
  void set_write_budget(size_t budget) {
    use_write_budget_ = true;
    write_budget_ = budget;
  }
  QuicConsumedData WritevData(QuicStreamId id, const QuicIOVector& iov, QuicStreamOffset offset,
                              bool fin, FecProtection fec_protection,
                              QuicAckNotifier::DelegateInterface* ack_notifier_delegate,
                              uint8_t data_flag) override;

  using QuicSession::closed_streams;
  TestStream* CreateOutgoingStream() { return static_cast<TestStream*>(CreateOutgoingDynamicStream()); }
  TestStream* stream(QuicStreamId id);
  TestCryptoStream* crypto_stream() { return &crypto_stream_; }
  RecordingConnection* recording_connection();
  // Deletes what the session closed, as the endpoints' sessions do.
  void DeleteClosedStreams();
  void OnCryptoHandshakeEvent(CryptoHandshakeEvent event) override { QuicSession::OnCryptoHandshakeEvent(event); }

  // Priorities of new streams by id; 3 when absent.
  std::map<QuicStreamId, QuicPriority> priorities;
  // New streams read with the readable regions.
  bool read_with_regions = false;
  // New streams read as data arrives.
  bool reading = true;
  // Take an outgoing id when a peer's stream has the next one.
  bool take_incoming_outgoing_id = false;
  bool refuse_incoming = false;
  std::vector<StreamWrite> writes;
  // Every stream the session made, until DeleteClosedStreams.
  std::map<QuicStreamId, TestStream*> all_streams;
  int connection_closed_calls = 0;
  uint64_t window_updates_received = 0;
  uint64_t blocked_received = 0;
  // Stream callbacks made after OnConnectionClosed returned.
  int callbacks_after_close = 0;
  bool closed = false;

 private:
  TestCryptoStream crypto_stream_;
  bool use_write_budget_ = false;
  size_t write_budget_ = 0;
};

// A session over a RecordingConnection whose packets go nowhere.
struct SessionHarness {
  explicit SessionHarness(Perspective perspective, const QuicConfig& config = QuicConfig());
  ~SessionHarness();

  FakeClock clock;
  TestScheduler scheduler{&clock};
  TestConnectionHelper helper{&scheduler};
  TestPacketWriter writer;
  TestSession* session;  // owned
  RecordingConnection* connection;  // owned by the session
};

// Deterministic bytes for stream |id|'s test data.
std::string TestPayload(QuicStreamId id, size_t length);
std::string Sha256Of(const std::string& data);

// One stream's data as its sender wrote it, and the session that reads it.
struct SentFlow {
  TestSession* receiver;
  QuicStreamId id;
  std::string sha256;
  size_t length;
};
// Opens a stream on |sender| and writes |length| bytes of TestPayload to it
// with a FIN.
SentFlow SendFlow(TestSession* sender, TestSession* receiver, size_t length);
// The receiving stream has read up to the FIN. On the receiver's thread.
bool FlowRead(const SentFlow& flow);
// The receiving stream read exactly what was sent, up to the FIN, with no
// reset, and consumed all it received. On the receiver's thread.
void ExpectFlowDelivered(const SentFlow& flow);
// Still connected with no error, no stream of it was reset, the connection
// level consumed all it received and its receive window grew.
void ExpectSessionSettled(TestSession* session);

// The bytes of a framed handshake block: 2-byte little-endian length, then
// |body|.
std::string FrameBlock(const std::string& body);
// A handshake message of about |size| serialized bytes.
CryptoHandshakeMessage MessageOfSize(QuicTag tag, size_t size);

}  // namespace test
}  // namespace net

#endif  // TESTS_QUIC_SESSION_TEST_SESSION_H_
