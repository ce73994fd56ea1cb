/*
 * Gives each new connection a packet writer that carries the engine and the two endpoints held
 * here.
 */
#include "client/ryl_quic_packet_writer_factory.h"

#include "client/ryl_quic_packet_writer.h"

RylQuicPacketWriterFactory::RylQuicPacketWriterFactory(net::QuicEngine* engine,
                                                       const net::IPEndPoint& self_address,
                                                       const net::IPEndPoint& peer_address)
    : engine_(engine), self_address_(self_address), peer_address_(peer_address) {}

RylQuicPacketWriterFactory::~RylQuicPacketWriterFactory() {}

net::QuicPacketWriter* RylQuicPacketWriterFactory::Create(net::QuicConnection* connection) const {
  // The factory keeps no pointer to the writer, so destroying the factory leaves the writer alive.
  return new net::RylQuicPacketWriter(connection, engine_, self_address_, peer_address_);
}
