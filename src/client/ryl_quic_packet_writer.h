// net::RylQuicPacketWriter: the packet writer of every QUIC connection of
// the engine. It sends through the engine's epoll proxy on the connection's
// descriptor (a real UDP socket on layer one, a Tolm low-port descriptor on
// layer two), marks each datagram with the connection's reserve bits, keeps
// the send-side packet-number hop ahead of the numbers it writes and gives
// the largest packet for the work mode and layer.
//
// It runs only on its connection's loop; the proxy delivers the completion
// of a refused send there too.
#ifndef CLIENT_RYL_QUIC_PACKET_WRITER_H_
#define CLIENT_RYL_QUIC_PACKET_WRITER_H_

#include <cstdint>

#include "base/weak_ptr.h"
#include "epoll/socket_low_port.h"
#include "quic/core/ip_endpoint.h"
#include "quic/session/quic_packet_writer.h"

namespace net {

class QuicConnection;
class QuicEngine;

// Written packet numbers from here on are about to run out: the connection
// is told (save error 3) so that its owner renews the keys.
inline constexpr QuicPacketNumber kPacketNumberExhaustionMark = 0xFFFF00000000ULL;
// The save error the writer reports for it.
inline constexpr int32_t kSaveErrorPacketNumberExhausted = 3;

class RylQuicPacketWriter : public QuicPacketWriter {
 public:
  // |connection| and |engine| are not owned; the connection may not be fully
  // built yet and is not called before the first write.
  RylQuicPacketWriter(QuicConnection* connection, QuicEngine* engine,
                      const IPEndPoint& self_address, const IPEndPoint& peer_address);
  ~RylQuicPacketWriter() override;
  RylQuicPacketWriter(const RylQuicPacketWriter&) = delete;
  RylQuicPacketWriter& operator=(const RylQuicPacketWriter&) = delete;

  WriteResult WritePacket(const char* buffer, size_t buf_len, const IPEndPoint& self_address,
                          const IPEndPoint& peer_address,
                          const SentPacketInfo* sent_packet_info) override;
  // True on layer one: the connection counts a refused datagram as sent and
  // loss recovery resends it.
  bool IsWriteBlockedDataBuffered() const override;
  bool IsWriteBlocked() const override;
  void SetWriteBlocked() override;
  void SetWritable() override;
  QuicByteCount GetMaxPacketSize(const IPEndPoint& peer_address) const override;

  // Logged and kept; the packet size does not depend on it.
  void SetMtu(int32_t mtu);

  // The completion of a refused send, delivered by the proxy when the socket
  // takes datagrams again: a negative |result| is a write error.
  void OnWriteDone(int32_t result);

  // Set by the client when it builds the connection and on a socket reset.
  int32_t socket_fd() const { return socket_fd_; }
  void set_socket_fd(int32_t fd) { socket_fd_ = fd; }
  uint32_t host_id() const { return host_id_; }
  void set_host_id(uint32_t host_id) { host_id_ = host_id; }
  uint64_t next_send_hop() const { return next_send_hop_; }
  void set_next_send_hop(uint64_t hop) { next_send_hop_ = hop; }
  // ORed into the first byte of every datagram: 0 until the server hello
  // gives them, then one of 0x40, 0x80, 0xC0.
  uint8_t reserve_bits() const { return reserve_bits_; }
  void set_reserve_bits(uint8_t bits) { reserve_bits_ = bits; }
  int32_t configured_mtu() const { return configured_mtu_; }
  QuicConnection* connection() const { return connection_; }

  // Send hop upkeep for a written packet number: once the number comes
  // within the margin of next_send_hop, the hop is raised and kept (the
  // database in the client work modes, the relay on a gateway), so that the
  // next connection starts above every number this one used. Layer-two
  // connections to a restorable host (bit 31 of the host id) keep no hops.
  void CheckSendHop(QuicPacketNumber packet_number);
  // Raises next_send_hop in whole steps to at least packet_number plus the
  // margin and keeps it.
  void IncreaseNextSendHop(QuicPacketNumber packet_number);

 private:
  // A refused hop save: the layer engine learns it with the host id.
  void OnSaveDBError(uint64_t connection_id);
  // The gateway's record of its new send hop to the relay.
  void SendHopToRelay(uint64_t connection_id);

  QuicConnection* connection_;
  QuicEngine* engine_;
  IPEndPoint self_address_;
  IPEndPoint peer_address_;
  bool write_blocked_ = false;
  int32_t socket_fd_ = 0;
  uint32_t host_id_ = 0;
  uint64_t next_send_hop_ = 0;
  uint8_t reserve_bits_ = 0;
  int32_t inused_mtu_ = 0;
  int32_t configured_mtu_ = 0;
  // OnWriteDone through a weak pointer: a completion that arrives after the
  // writer is gone does nothing.
  WriteCompletionCallback completion_;
  base::WeakPtrFactory<RylQuicPacketWriter> weak_factory_{this};
};

}  // namespace net

#endif  // CLIENT_RYL_QUIC_PACKET_WRITER_H_
