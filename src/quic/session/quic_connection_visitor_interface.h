// What a connection reports to its owner (the session). Lifetime rule: a
// connection is never deleted from inside one of its own callbacks (a slot
// here, a framer callback, an alarm delegate or a writer completion); an
// owner that wants it gone posts the deletion to the connection's loop.
#ifndef QUIC_SESSION_QUIC_CONNECTION_VISITOR_INTERFACE_H_
#define QUIC_SESSION_QUIC_CONNECTION_VISITOR_INTERFACE_H_

#include <cstdint>

#include "quic/core/quic_protocol.h"
#include "quic/core/quic_time.h"

namespace net {

class QuicConnectionVisitorInterface {
 public:
  virtual ~QuicConnectionVisitorInterface() {}

  // Frame records and the data they point to are valid only in the call.
  virtual void OnStreamFrame(const QuicStreamFrame& frame) = 0;
  virtual void OnWindowUpdateFrame(const QuicWindowUpdateFrame& frame) = 0;
  virtual void OnBlockedFrame(const QuicBlockedFrame& frame) = 0;
  virtual void OnRstStream(const QuicRstStreamFrame& frame) = 0;
  virtual void OnGoAway(const QuicGoAwayFrame& frame) = 0;
  // Once, when the connection closes.
  virtual void OnConnectionClosed(QuicErrorCode error, bool from_peer) = 0;
  virtual void OnWriteBlocked() = 0;
  virtual void OnSuccessfulVersionNegotiation(const QuicVersion& version) = 0;
  // The connection may send more.
  virtual void OnCanWrite() = 0;
  // After the time form below, on each congestion window change.
  virtual void OnCongestionWindowChange(QuicByteCount congestion_window) = 0;
  virtual void OnCongestionWindowChange(QuicTime now) = 0;
  // The peer's address changed; the connection follows it.
  virtual void OnConnectionMigration() = 0;
  virtual bool WillingAndAbleToWrite() const = 0;
  virtual bool HasPendingHandshake() const = 0;
  virtual bool HasOpenDynamicStreams() const = 0;
  // QUIC_CONNECTION_TIMED_OUT (idle, connection left open) or
  // QUIC_CONNECTION_OVERALL_TIMED_OUT.
  virtual void OnConnectionTimeout(QuicErrorCode error) = 0;
  // True lets the connection close.
  virtual bool OnPublicReset(const QuicPublicResetPacket& packet) = 0;
  // A packet-number hop arrived; the packet itself was dropped.
  virtual void OnPacketHopReceived(QuicPacketNumber new_packet_number,
                                   QuicPacketNumber last_packet_number) = 0;
  virtual void OnAlternativeDecrypterSuccess() = 0;
  // The framer refused a received packet with |error|.
  virtual void OnUnableProcessPacket(QuicErrorCode error, const QuicEncryptedPacket& packet) = 0;
  // A number could not be saved (2 from the crypto stream, 3 from the writer).
  virtual void OnSaveDBError(int32_t code) = 0;
};

}  // namespace net

#endif  // QUIC_SESSION_QUIC_CONNECTION_VISITOR_INTERFACE_H_
