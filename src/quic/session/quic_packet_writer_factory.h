// Makes the packet writer of a connection while the connection is built.
#ifndef QUIC_SESSION_QUIC_PACKET_WRITER_FACTORY_H_
#define QUIC_SESSION_QUIC_PACKET_WRITER_FACTORY_H_

namespace net {

class QuicConnection;
class QuicPacketWriter;

class QuicPacketWriterFactory {
 public:
  virtual ~QuicPacketWriterFactory() {}
  // Called from the connection's constructor: |connection| is not fully
  // built yet, so the writer may keep the pointer but must not call it.
  // Whether the connection owns the result is the constructor's owns-writer
  // argument.
  virtual QuicPacketWriter* Create(QuicConnection* connection) const = 0;
};

}  // namespace net

#endif  // QUIC_SESSION_QUIC_PACKET_WRITER_FACTORY_H_
