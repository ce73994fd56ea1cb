// A Ryl session over a connection that records the control frames and
// closes it is asked for, with every stream write recorded instead of sent,
// and an observer that writes each call into a shared log.
#ifndef TESTS_QUIC_SESSION_RYL_SESSION_TEST_UTIL_H_
#define TESTS_QUIC_SESSION_RYL_SESSION_TEST_UTIL_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quic/session/ryl_quic_session.h"
#include "quic/session/test_session.h"

namespace net {
namespace test {

class WireRylSession : public RylQuicSession {
 public:
  using RylQuicSession::RylQuicSession;
  using QuicSession::closed_streams;
  ~WireRylSession() override;

  QuicConsumedData WritevData(QuicStreamId id, const QuicIOVector& iov, QuicStreamOffset offset,
                              bool fin, FecProtection fec_protection,
                              QuicAckNotifier::DelegateInterface* ack_notifier_delegate,
                              uint8_t data_flag) override;

  // The bytes written on each stream, in order.
  std::map<QuicStreamId, std::string> writes;
  // Bytes the next writes may take in all; negative: no limit.
  int64_t write_budget = -1;
  // While set, the ack delegate of every write that took bytes is held
  // until AckHeld (the peer acknowledged its packets); otherwise, or still
  // held when the session goes, it is dropped as packets given up are.
  bool hold_acks = false;
  void AckHeld();
  size_t held_acks() const { return held_acks_.size(); }

 private:
  std::vector<QuicAckNotifier::DelegateInterface*> held_acks_;
};

class LoggingObserver : public RylQuicSessionObserver {
 public:
  LoggingObserver(std::string name, std::vector<std::string>* log)
      : name_(std::move(name)), log_(log) {}

  void onEvtConnected(bool ok, int error) override;
  void OnDataStreamCreated(RylQuicDataStream* stream) override;
  void OnSessionClosed(int error, bool from_peer) override;
  void OnConnectionTimeoutEvt(int error) override;
  void OnStreamReset(int stream_id) override;
  void OnStreamClosed(int stream_id) override;
  bool OnPublicReset(const QuicPublicResetPacket& packet) override;
  void evtCHLOMessageIn() override;
  void OnPacketHopReceived(QuicPacketNumber new_number, QuicPacketNumber last_number) override;
  void OnAlternativeDecrypterSuccess() override;
  void OnUnableProcessPacket(int error, const QuicEncryptedPacket& packet) override;
  void OnCongestionWindowChange(QuicByteCount bytes) override;
  void OnKeyExchangeEvent(int code) override;

  bool public_reset_answer = false;

 private:
  void Log(const std::string& event);
  std::string name_;
  std::vector<std::string>* log_;
};

struct RylSessionHarness {
  explicit RylSessionHarness(Perspective perspective, const QuicConfig& config = QuicConfig(),
                             QuicConnectionId connection_id = 42);
  ~RylSessionHarness();

  // A STREAM frame from the peer, through the connection's visitor.
  void Deliver(QuicStreamId id, QuicStreamOffset offset, std::string_view data, bool fin = false);
  // A handshake message from the peer as one framed block on stream 1.
  void DeliverHandshake(const CryptoHandshakeMessage& message);
  // Every handshake message the session sent on stream 1.
  std::vector<std::unique_ptr<CryptoHandshakeMessage>> SentHandshakes() const;

  FakeClock clock;
  TestScheduler scheduler{&clock};
  TestConnectionHelper helper{&scheduler};
  TestPacketWriter writer;
  RecordingConnection* connection;  // owned by the session
  std::unique_ptr<WireRylSession> session;
  QuicStreamOffset handshake_offset = 0;
};

}  // namespace test
}  // namespace net

#endif  // TESTS_QUIC_SESSION_RYL_SESSION_TEST_UTIL_H_
