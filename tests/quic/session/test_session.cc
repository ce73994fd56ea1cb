/*
 * Provides the connection, stream and session that session tests run on, plus helpers that check
 * bulk transfers. The connection notes control frames in a list instead of sending them, and the
 * session either passes stream writes on to QuicSession or records them against a budget. Streams
 * drain their sequencer into a running SHA-256, which ExpectFlowDelivered compares with the digest
 * SendFlow took of the payload. Session settings such as reading and priorities are copied into a
 * stream when it is created, so they must be set before that.
 */
#include "quic/session/test_session.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "quic/congestion/rtt_stats.h"

namespace net {
namespace test {

RecordingConnection::RecordingConnection(QuicConnectionHelperInterface* helper,
                                         TestPacketWriter* writer, Perspective perspective,
                                         QuicConnectionId connection_id)
    : QuicConnection(connection_id,
                     perspective == IS_CLIENT ? ConnectionPair::ServerAddress()
                                              : ConnectionPair::ClientAddress(),
                     helper, TestPacketWriterFactory(writer), false, perspective, false,
                     {QUIC_VERSION_25}) {
  set_layer(1);
}

RecordingConnection::~RecordingConnection() = default;

void RecordingConnection::SendRstStream(QuicStreamId id, QuicRstStreamErrorCode error,
                                        QuicStreamOffset bytes_written) {
  SentControl sent{SentControl::kRstStream, id, bytes_written, error, ""};
  sent_.push_back(sent);
}

void RecordingConnection::SendBlocked(QuicStreamId id) {
  sent_.push_back({SentControl::kBlocked, id, 0, 0, ""});
}

void RecordingConnection::SendWindowUpdate(QuicStreamId id, QuicStreamOffset byte_offset) {
  sent_.push_back({SentControl::kWindowUpdate, id, byte_offset, 0, ""});
}

void RecordingConnection::SendConnectionClose(QuicErrorCode error) {
  SendConnectionCloseWithDetails(error, "");
}

void RecordingConnection::SendConnectionCloseWithDetails(QuicErrorCode error,
                                                         const std::string& details) {
  sent_.push_back({SentControl::kClose, 0, static_cast<uint64_t>(error), 0, details});
  // The entry is recorded even when the connection is already down, so num_closes counts every
  // request, while the close itself runs only if still connected.
  if (connected()) CloseConnection(error, false);
}

// Removes the returned kind and leaves the others in order, so a second call sees only newer
// frames. Taking kClose also resets close_error, close_details and num_closes.
std::vector<SentControl> RecordingConnection::Take(SentControl::Kind kind) {
  std::vector<SentControl> taken;
  for (const SentControl& sent : sent_) {
    if (sent.kind == kind) taken.push_back(sent);
  }
  sent_.erase(std::remove_if(sent_.begin(), sent_.end(),
                             [kind](const SentControl& sent) { return sent.kind == kind; }),
              sent_.end());
  return taken;
}

// Reports the first recorded close still in the list; later ones do not replace it.
QuicErrorCode RecordingConnection::close_error() const {
  for (const SentControl& sent : sent_) {
    if (sent.kind == SentControl::kClose) return static_cast<QuicErrorCode>(sent.value);
  }
  return QUIC_NO_ERROR;
}

std::string RecordingConnection::close_details() const {
  for (const SentControl& sent : sent_) {
    if (sent.kind == SentControl::kClose) return sent.details;
  }
  return "";
}

size_t RecordingConnection::num_closes() const {
  return std::count_if(sent_.begin(), sent_.end(),
                       [](const SentControl& sent) { return sent.kind == SentControl::kClose; });
}

void RecordingConnection::SetSmoothedRtt(QuicTime::Delta rtt) {
  // The first sample sets the smoothed RTT to itself.
  RttStats* rtt_stats = const_cast<QuicSentPacketManager&>(sent_packet_manager()).GetRttStats();
  // Call this before any other sample is taken, since later samples are averaged in rather than
  // replacing the value.
  rtt_stats->UpdateRtt(rtt, QuicTime::Delta::Zero(), clock()->Now(), connection_id(), 1);
}

// Keeps one digest open for the stream's lifetime, so data can be checked without storing it when
// keep_read_ is off.
struct TestStream::Sha {
  Sha() : context(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context, EVP_sha256(), nullptr); }
  ~Sha() { EVP_MD_CTX_free(context); }
  EVP_MD_CTX* context;
};

TestStream::TestStream(QuicStreamId id, TestSession* session, QuicPriority priority)
    : ReliableQuicStream(id, session), test_session_(session), priority_(priority), sha_(new Sha) {}

TestStream::~TestStream() = default;

void TestStream::OnDataAvailable() {
  ++data_available_calls_;
  if (test_session_->closed) ++test_session_->callbacks_after_close;
  // With reading off the data stays in the sequencer and counts as unconsumed, which holds the
  // flow control window back.
  if (reading_) ReadAvailable();
}

void TestStream::ReadAvailable() {
  for (;;) {
    if (read_with_regions_) {
      struct iovec region;
      if (sequencer()->GetReadableRegions(&region, 1) != 1) break;
      const char* data = static_cast<const char*>(region.iov_base);
      if (keep_read_) read_.append(data, region.iov_len);
      EVP_DigestUpdate(sha_->context, data, region.iov_len);
      bytes_read_ += region.iov_len;
      // Consumed last, because the region points into the sequencer's own buffer and the bytes
      // must be hashed before they are given up.
      sequencer()->MarkConsumed(region.iov_len);
    } else {
      char buffer[4096];
      // The two pieces, 1000 and 3096 bytes, adjoin in one buffer, so a read that crosses from one
      // to the other still yields n contiguous bytes.
      struct iovec iov[2] = {{buffer, 1000}, {buffer + 1000, sizeof buffer - 1000}};
      const int n = sequencer()->Readv(iov, 2);
      if (n <= 0) break;
      if (keep_read_) read_.append(buffer, n);
      EVP_DigestUpdate(sha_->context, buffer, n);
      bytes_read_ += n;
    }
  }
  // Closing the read side here is what makes FlowRead return true for this stream.
  if (sequencer()->IsClosed()) CloseReadSide();
}

void TestStream::OnCanWrite() {
  ++can_write_calls_;
  if (test_session_->closed) ++test_session_->callbacks_after_close;
  ReliableQuicStream::OnCanWrite();
}

// Finalizes a copy, because finalizing ends a context; the stream can go on hashing and this can
// be called again.
std::string TestStream::Sha256() const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, sha_->context);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(copy, digest, &length);
  EVP_MD_CTX_free(copy);
  return std::string(reinterpret_cast<char*>(digest), length);
}

TestSession::TestSession(QuicConnection* connection, const QuicConfig& config)
    : QuicSession(connection, config), crypto_stream_(this) {}

TestSession::~TestSession() = default;

ReliableQuicStream* TestSession::CreateIncomingDynamicStream(QuicStreamId id) {
  if (refuse_incoming) return nullptr;
  // Uses up the id when the peer opens the one this session would hand out next, so a later
  // outgoing stream does not get the same id.
  if (take_incoming_outgoing_id && id == next_outgoing_stream_id()) GetNextOutgoingStreamId();
  auto priority = priorities.find(id);
  TestStream* stream = new TestStream(id, this, priority == priorities.end() ? 3 : priority->second);
  stream->set_read_with_regions(read_with_regions);
  stream->set_reading(reading);
  all_streams[id] = stream;
  return stream;
}

ReliableQuicStream* TestSession::CreateOutgoingDynamicStream() {
  const QuicStreamId id = GetNextOutgoingStreamId();
  auto priority = priorities.find(id);
  TestStream* stream = new TestStream(id, this, priority == priorities.end() ? 3 : priority->second);
  stream->set_read_with_regions(read_with_regions);
  stream->set_reading(reading);
  all_streams[id] = stream;
  // The stream is registered here, whereas the incoming path only returns its stream to the
  // caller.
  ActivateStream(stream);
  return stream;
}

void TestSession::OnConnectionClosed(QuicErrorCode error, bool from_peer) {
  ++connection_closed_calls;
  QuicSession::OnConnectionClosed(error, from_peer);
  // Set after the base has finished, so stream callbacks made during the close itself are not
  // counted in callbacks_after_close.
  closed = true;
}

QuicConsumedData TestSession::WritevData(QuicStreamId id, const QuicIOVector& iov,
                                         QuicStreamOffset offset, bool fin,
                                         FecProtection fec_protection,
                                         QuicAckNotifier::DelegateInterface* ack_notifier_delegate,
                                         uint8_t data_flag) {
  if (!use_write_budget_) {
    return QuicSession::WritevData(id, iov, offset, fin, fec_protection, ack_notifier_delegate,
                                   data_flag);
  }
  // With a budget of 1000, two writes of 600 take 600 and then 400; the second one's fin is held
  // back and the budget ends at 0. The ack delegate is not used in this mode.
  const size_t taken = std::min(iov.total_length, write_budget_);
  const bool fin_taken = fin && taken == iov.total_length;
  write_budget_ -= taken;
  std::string data;
  for (int i = 0; i < iov.iov_count && data.size() < taken; ++i) {
    data.append(static_cast<const char*>(iov.iov[i].iov_base),
                std::min(iov.iov[i].iov_len, taken - data.size()));
  }
  writes.push_back({id, offset, taken, fin_taken, data});
  return QuicConsumedData(taken, fin_taken);
}

TestStream* TestSession::stream(QuicStreamId id) {
  auto it = dynamic_streams().find(id);
  // Finds only streams the session still has active, while all_streams keeps closed ones until
  // DeleteClosedStreams. The cast relies on both create methods making TestStream objects.
  return it == dynamic_streams().end() ? nullptr : static_cast<TestStream*>(it->second);
}

RecordingConnection* TestSession::recording_connection() {
  // Unchecked, so call it only on a session built over a RecordingConnection.
  return static_cast<RecordingConnection*>(connection());
}

void TestSession::DeleteClosedStreams() {
  for (ReliableQuicStream* stream : *closed_streams()) {
    // The entry goes before the stream is deleted, as all_streams holds plain pointers. Pointers a
    // test saved earlier are dead after this.
    all_streams.erase(stream->id());
    delete stream;
  }
  closed_streams()->clear();
}

SessionHarness::SessionHarness(Perspective perspective, const QuicConfig& config) {
  connection = new RecordingConnection(&helper, &writer, perspective);
  session = new TestSession(connection, config);
  session->Initialize();
}

// Deleting in the body destroys the session before the helper and writer that its connection was
// given.
SessionHarness::~SessionHarness() { delete session; }

std::string TestPayload(QuicStreamId id, size_t length) {
  std::string data(length, '\0');
  // A xorshift generator seeded from the id, so each end can rebuild the same bytes. The + 1 keeps
  // id 0 from seeding with 0, which would yield only zeros; its seed of 1 becomes 0x42021, giving
  // a first byte of 0x21.
  uint32_t x = id * 2654435761u + 1;
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return data;
}

std::string Sha256Of(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  // Raw digest bytes rather than hex, the same form TestStream::Sha256 returns.
  return std::string(reinterpret_cast<char*>(digest), length);
}

SentFlow SendFlow(TestSession* sender, TestSession* receiver, size_t length) {
  TestStream* stream = sender->CreateOutgoingStream();
  const std::string data = TestPayload(stream->id(), length);
  SentFlow flow{receiver, stream->id(), Sha256Of(data), length};
  // The fin goes with the data, so the receiver can finish reading the flow without another write.
  stream->WriteOrBufferData(data, true, nullptr);
  return flow;
}

bool FlowRead(const SentFlow& flow) {
  auto it = flow.receiver->all_streams.find(flow.id);
  // False until the receiver has created the stream. A stream erased by DeleteClosedStreams would
  // also read as unfinished.
  return it != flow.receiver->all_streams.end() && it->second->read_side_closed();
}

namespace {

void ExpectSettled(const QuicFlowController& controller, const char* what) {
  // Equality means that every byte counted as received was also consumed, leaving no flow control
  // credit tied up.
  EXPECT_EQ(controller.bytes_consumed(), controller.highest_received_byte_offset()) << what;
}

}  // namespace

void ExpectFlowDelivered(const SentFlow& flow) {
  SCOPED_TRACE(flow.id);
  auto it = flow.receiver->all_streams.find(flow.id);
  // Stops this check before the iterator is dereferenced if the stream never reached the receiver.
  ASSERT_NE(it, flow.receiver->all_streams.end());
  TestStream* stream = it->second;
  EXPECT_EQ(stream->bytes_read(), flow.length);
  EXPECT_EQ(stream->Sha256(), flow.sha256);
  EXPECT_TRUE(stream->sequencer()->IsClosed());
  EXPECT_EQ(stream->stream_error(), QUIC_STREAM_NO_ERROR);
  ExpectSettled(*stream->flow_controller(), "stream");
}

void ExpectSessionSettled(TestSession* session) {
  EXPECT_TRUE(session->connection()->connected());
  EXPECT_EQ(session->error(), QUIC_NO_ERROR);
  for (const auto& entry : session->all_streams) {
    EXPECT_FALSE(entry.second->rst_received()) << entry.first;
  }
  ExpectSettled(*session->flow_controller(), "connection");
  // A window still at 16384 bytes fails, so this suits sessions whose receive window has grown
  // beyond that.
  EXPECT_GT(session->flow_controller()->receive_window_size(), 16384u);
}

std::string FrameBlock(const std::string& body) {
  std::string block(2, '\0');
  // Low byte first: a 300-byte body is prefixed with 0x2c 0x01. The length has 16 bits, so a body
  // must stay under 65536 bytes.
  block[0] = static_cast<char>(body.size() & 0xff);
  block[1] = static_cast<char>((body.size() >> 8) & 0xff);
  return block + body;
}

CryptoHandshakeMessage MessageOfSize(QuicTag tag, size_t size) {
  // 8 header bytes and 8 per entry, then the values.
  CryptoHandshakeMessage message;
  message.SetTag(tag);
  // The single entry leaves size - 16 bytes for its value, 684 for a size of 700. The size must be
  // at least 16, or the unsigned subtraction wraps.
  message.SetStringPiece(MakeQuicTag('T', 'E', 'S', 'T'), std::string(size - 16, 'v'));
  return message;
}

}  // namespace test
}  // namespace net
