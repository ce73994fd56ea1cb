// RylQuicSessionObserver: what the owners of a Ryl session (the client and
// server connection objects) hear of it. Every call arrives on the session's
// loop, in the caller's stack; an observer must not add or remove observers,
// or destroy the session, from inside a call.
#ifndef QUIC_SESSION_RYL_QUIC_SESSION_OBSERVER_H_
#define QUIC_SESSION_RYL_QUIC_SESSION_OBSERVER_H_

#include <cstdint>

#include "quic/core/quic_protocol.h"

namespace net {

class RylQuicDataStream;

class RylQuicSessionObserver {
 public:
  virtual ~RylQuicSessionObserver() = default;

  // The handshake ended: (true, 0) accepted, (false, 10003) rejected.
  virtual void onEvtConnected(bool ok, int error) = 0;
  virtual void OnDataStreamCreated(RylQuicDataStream* stream) = 0;
  virtual void OnSessionClosed(int error, bool from_peer) = 0;
  // Idle (25) or overall (67) time-out.
  virtual void OnConnectionTimeoutEvt(int error) = 0;
  virtual void OnStreamReset(int stream_id) = 0;
  virtual void OnStreamClosed(int stream_id) = 0;
  // True closes the connection.
  virtual bool OnPublicReset(const QuicPublicResetPacket& packet) = 0;
  // A CHLO reached the server crypto stream.
  virtual void evtCHLOMessageIn() = 0;
  virtual void OnPacketHopReceived(QuicPacketNumber new_number, QuicPacketNumber last_number) = 0;
  virtual void OnAlternativeDecrypterSuccess() = 0;
  virtual void OnUnableProcessPacket(int error, const QuicEncryptedPacket& packet) = 0;
  virtual void OnCongestionWindowChange(QuicByteCount bytes) = 0;
  // 2: a REJ for an expired key or failed authentication; 3: a packet
  // number reached 0xFFFF00000000.
  virtual void OnKeyExchangeEvent(int code) = 0;
};

}  // namespace net

#endif  // QUIC_SESSION_RYL_QUIC_SESSION_OBSERVER_H_
