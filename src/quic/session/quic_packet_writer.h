// The output of a QUIC connection: one encrypted datagram at a time.
#ifndef QUIC_SESSION_QUIC_PACKET_WRITER_H_
#define QUIC_SESSION_QUIC_PACKET_WRITER_H_

#include <cstddef>

#include "quic/core/ip_endpoint.h"
#include "quic/core/quic_protocol.h"
#include "quic/core/quic_write_result.h"

namespace net {

class QuicPacketWriter {
 public:
  virtual ~QuicPacketWriter() {}

  // Sends |buf_len| bytes of |buffer|. The bytes are the connection's and
  // read-only: a queued packet may be written again after a blocked write, so
  // a writer that changes what goes on the wire works on its own copy.
  // |sent_packet_info| is the packet's record, borrowed for the call, or
  // null for a packet without one (version negotiation, public reset).
  virtual WriteResult WritePacket(const char* buffer, size_t buf_len,
                                  const IPEndPoint& self_address,
                                  const IPEndPoint& peer_address,
                                  const SentPacketInfo* sent_packet_info) = 0;
  // True when a write that reported WRITE_STATUS_BLOCKED still took the
  // packet, so the connection counts it as sent.
  virtual bool IsWriteBlockedDataBuffered() const = 0;
  // The writer takes nothing until SetWritable.
  virtual bool IsWriteBlocked() const = 0;
  virtual void SetWriteBlocked() = 0;
  virtual void SetWritable() = 0;
  // The largest datagram the path to |peer_address| takes.
  virtual QuicByteCount GetMaxPacketSize(const IPEndPoint& peer_address) const = 0;
};

}  // namespace net

#endif  // QUIC_SESSION_QUIC_PACKET_WRITER_H_
