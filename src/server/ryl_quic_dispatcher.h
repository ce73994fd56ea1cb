// net::RylQuicDispatcher: for one listening address of a server endpoint,
// decides what becomes of a datagram whose connection has no server yet. It
// parses only the public header and the unauthenticated packet header with
// a server-side framer of its own and never sends: a packet either opens a
// connection (a copy goes to the endpoint) or is refused (time-wait).
#ifndef SERVER_RYL_QUIC_DISPATCHER_H_
#define SERVER_RYL_QUIC_DISPATCHER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_set>

#include "quic/core/ip_endpoint.h"
#include "quic/core/quic_framer.h"
#include "quic/core/quic_protocol.h"

namespace net {

class RylQuicSeverEndPoint;

// Layer-two time-wait ids kept per dispatcher; the oldest is forgotten first.
inline constexpr size_t kMaxTimeWaitConnectionIds = 65536;

class RylQuicDispatcher {
 public:
  enum PacketFate { FATE_PROCESS = 0, FATE_TIME_WAIT = 1, FATE_DROP = 2 };

  // |endpoint| is not owned and outlives the dispatcher.
  RylQuicDispatcher(RylQuicSeverEndPoint* endpoint, const QuicVersionVector& supported_versions);
  ~RylQuicDispatcher();
  RylQuicDispatcher(const RylQuicDispatcher&) = delete;
  RylQuicDispatcher& operator=(const RylQuicDispatcher&) = delete;

  // The packet is not owned and is read only during the call; afterwards
  // new_connection() tells whether it was handed to the endpoint.
  void ProcessPacket(const IPEndPoint& server_address, const IPEndPoint& client_address,
                     const QuicEncryptedPacket& packet);
  bool new_connection() const { return new_connection_; }

  bool OnUnauthenticatedPublicHeader(const QuicPacketPublicHeader& header);
  PacketFate GetPacketFate(const QuicPacketHeader& header) const;
  void OnUnauthenticatedHeader(const QuicPacketHeader& header);

  size_t time_wait_count_for_test() const { return time_wait_ids_.size(); }

 private:
  class FramerVisitor;

  // Layer two: remembers |id| in time-wait; false when it already was.
  bool AddTimeWait(QuicConnectionId id);

  RylQuicSeverEndPoint* endpoint_;
  bool new_connection_ = false;
  QuicVersionVector supported_versions_;
  IPEndPoint current_client_address_;
  IPEndPoint current_server_address_;
  const QuicEncryptedPacket* current_packet_ = nullptr;
  std::unordered_set<QuicConnectionId> time_wait_ids_;
  std::deque<QuicConnectionId> time_wait_order_;
  std::unique_ptr<FramerVisitor> visitor_;
  QuicFramer framer_;
};

}  // namespace net

#endif  // SERVER_RYL_QUIC_DISPATCHER_H_
