/*
 * Drives a session by hand and captures what it writes. Incoming frames go through Deliver to the
 * connection's visitor, and outgoing bytes end up in WritevData, which appends them to a
 * per-stream string. Handshake messages travel on stream 1 as length-prefixed blocks:
 * DeliverHandshake frames them on the way in, and SentHandshakes parses them back out of the
 * recorded bytes. Only DeliverHandshake advances handshake_offset, so other data put on stream 1
 * through Deliver must be counted there by the caller.
 */
#include "quic/session/ryl_session_test_util.h"

#include <algorithm>

#include "quic/core/crypto_framer.h"
#include "quic/session/ryl_quic_data_stream.h"

namespace net {
namespace test {

QuicConsumedData WireRylSession::WritevData(QuicStreamId id, const QuicIOVector& iov,
                                            QuicStreamOffset /*offset*/, bool fin,
                                            FecProtection /*fec_protection*/,
                                            QuicAckNotifier::DelegateInterface* delegate,
                                            uint8_t /*data_flag*/) {
  // Only the |total_length| bytes the stream hands over, which flow control
  // may cut short of its buffers.
  std::string& out = writes[id];
  size_t room = write_budget < 0 ? iov.total_length
                                 : std::min(iov.total_length, static_cast<size_t>(write_budget));
  // The loop runs room down, so the accepted amount is saved here for the budget, the ack hold and
  // the result.
  const size_t taken = room;
  for (int i = 0; i < iov.iov_count && room > 0; ++i) {
    const size_t piece = std::min(room, iov.iov[i].iov_len);
    out.append(static_cast<const char*>(iov.iov[i].iov_base), piece);
    room -= piece;
  }
  // taken never exceeds a limited budget, so the budget stops at 0 and cannot slip into the
  // negative range that means no limit.
  if (write_budget >= 0) write_budget -= static_cast<int64_t>(taken);
  if (hold_acks && delegate != nullptr && taken > 0) {
    // This reference keeps the delegate alive until AckHeld or the destructor releases it. A
    // delegate passed to two writes is held, and later notified, twice.
    delegate->AddRef();
    held_acks_.push_back(delegate);
  }
  // With a budget of 1000 and 1500 bytes offered, 1000 are taken and the fin is reported as not
  // consumed. An empty write with a fin succeeds even at budget 0.
  return QuicConsumedData(taken, fin && taken == iov.total_length);
}

WireRylSession::~WireRylSession() {
  for (QuicAckNotifier::DelegateInterface* delegate : held_acks_) delegate->Release();
}

void WireRylSession::AckHeld() {
  std::vector<QuicAckNotifier::DelegateInterface*> acked;
  // Emptying the member first lets a callback write again: a delegate held during the loop joins
  // the new list and waits for the next AckHeld.
  acked.swap(held_acks_);
  for (QuicAckNotifier::DelegateInterface* delegate : acked) {
    delegate->OnAckNotification(0, 0, QuicTime::Delta::Zero());
    delegate->Release();
  }
}

void LoggingObserver::Log(const std::string& event) { log_->push_back(name_ + ":" + event); }
void LoggingObserver::onEvtConnected(bool ok, int error) {
  Log("connected " + std::to_string(ok) + " " + std::to_string(error));
}
void LoggingObserver::OnDataStreamCreated(RylQuicDataStream* stream) {
  Log("created " + std::to_string(stream->id()));
}
void LoggingObserver::OnSessionClosed(int error, bool from_peer) {
  Log("closed " + std::to_string(error) + " " + std::to_string(from_peer));
}
void LoggingObserver::OnConnectionTimeoutEvt(int error) { Log("timeout " + std::to_string(error)); }
void LoggingObserver::OnStreamReset(int stream_id) { Log("reset " + std::to_string(stream_id)); }
void LoggingObserver::OnStreamClosed(int stream_id) {
  Log("stream closed " + std::to_string(stream_id));
}
bool LoggingObserver::OnPublicReset(const QuicPublicResetPacket&) {
  Log("public reset");
  return public_reset_answer;
}
void LoggingObserver::evtCHLOMessageIn() { Log("chlo"); }
void LoggingObserver::OnPacketHopReceived(QuicPacketNumber new_number, QuicPacketNumber last) {
  Log("hop " + std::to_string(new_number) + " " + std::to_string(last));
}
void LoggingObserver::OnAlternativeDecrypterSuccess() { Log("alternative"); }
void LoggingObserver::OnUnableProcessPacket(int error, const QuicEncryptedPacket&) {
  Log("unable " + std::to_string(error));
}
void LoggingObserver::OnCongestionWindowChange(QuicByteCount bytes) {
  Log("cwnd " + std::to_string(bytes));
}
void LoggingObserver::OnKeyExchangeEvent(int code) { Log("key event " + std::to_string(code)); }

RylSessionHarness::RylSessionHarness(Perspective perspective, const QuicConfig& config,
                                     QuicConnectionId connection_id) {
  connection = new RecordingConnection(&helper, &writer, perspective, connection_id);
  session = std::make_unique<WireRylSession>(connection, config);
  session->Initialize();
}

// Members are destroyed in reverse order, so the session and its connection go while the writer,
// helper, scheduler and clock still exist.
RylSessionHarness::~RylSessionHarness() = default;

void RylSessionHarness::Deliver(QuicStreamId id, QuicStreamOffset offset, std::string_view data,
                                bool fin) {
  connection->visitor()->OnStreamFrame(QuicStreamFrame(id, fin, offset, data));
}

void RylSessionHarness::DeliverHandshake(const CryptoHandshakeMessage& message) {
  std::unique_ptr<QuicData> body = CryptoFramer::SerializeMessage(message);
  const std::string block = FrameBlock(std::string(body->data(), body->length()));
  Deliver(1, handshake_offset, block);
  handshake_offset += block.size();
}

std::vector<std::unique_ptr<CryptoHandshakeMessage>> RylSessionHarness::SentHandshakes() const {
  std::vector<std::unique_ptr<CryptoHandshakeMessage>> out;
  auto it = session->writes.find(1);
  if (it == session->writes.end()) return out;
  std::string_view bytes = it->second;
  while (bytes.size() >= 2) {
    // Little-endian, as FrameBlock writes it: 0xbc 0x02 gives 188 + 512 = 700. The casts keep
    // bytes above 0x7f from turning negative.
    const size_t length = static_cast<uint8_t>(bytes[0]) | (static_cast<uint8_t>(bytes[1]) << 8);
    out.push_back(CryptoFramer::ParseMessage(bytes.substr(2, length)));
    // A block cut short by the write budget is clamped to the bytes present, here and in substr,
    // which ends the loop.
    bytes.remove_prefix(std::min(bytes.size(), 2 + length));
  }
  return out;
}

}  // namespace test
}  // namespace net
