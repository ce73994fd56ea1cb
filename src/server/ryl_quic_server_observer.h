// RylQuicServerObserver: the session observer of one RylQuicServer; every
// call is forwarded to the owning server on the connection's loop.
#ifndef SERVER_RYL_QUIC_SERVER_OBSERVER_H_
#define SERVER_RYL_QUIC_SERVER_OBSERVER_H_

#include "quic/session/ryl_quic_session_observer.h"

namespace net {

// A forward declaration is enough because this header only stores the pointer; the calls, which
// need the full type, are in the .cc file.
class RylQuicServer;

// An override may receive more than it forwards: the session's interface fixes the parameters, and
// the .cc file drops those the server does not take.
class RylQuicServerObserver : public RylQuicSessionObserver {
 public:
  explicit RylQuicServerObserver(RylQuicServer* server) : server_(server) {}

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

 private:
  // Not owned and used without a null check, so it must be non-null and outlive the last callback.
  RylQuicServer* server_;
};

}  // namespace net

#endif  // SERVER_RYL_QUIC_SERVER_OBSERVER_H_
