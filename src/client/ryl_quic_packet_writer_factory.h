// RylQuicPacketWriterFactory: makes the RylQuicPacketWriter of one
// connection while the connection is built; it lives only that long.
#ifndef CLIENT_RYL_QUIC_PACKET_WRITER_FACTORY_H_
#define CLIENT_RYL_QUIC_PACKET_WRITER_FACTORY_H_

#include "quic/core/ip_endpoint.h"
#include "quic/session/quic_packet_writer_factory.h"

namespace net {
class QuicEngine;
}  // namespace net

class RylQuicPacketWriterFactory : public net::QuicPacketWriterFactory {
 public:
  // |engine| is not owned; the endpoints are copied.
  RylQuicPacketWriterFactory(net::QuicEngine* engine, const net::IPEndPoint& self_address,
                             const net::IPEndPoint& peer_address);
  ~RylQuicPacketWriterFactory() override;

  // A new net::RylQuicPacketWriter bound to |connection|. A client connection
  // does not own it: its owner deletes it in the task that deletes the
  // connection.
  net::QuicPacketWriter* Create(net::QuicConnection* connection) const override;

 private:
  net::QuicEngine* engine_;
  net::IPEndPoint self_address_;
  net::IPEndPoint peer_address_;
};

#endif  // CLIENT_RYL_QUIC_PACKET_WRITER_FACTORY_H_
