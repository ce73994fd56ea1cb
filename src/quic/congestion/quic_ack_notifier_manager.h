// Keeps the ack notifiers of every tracked packet number and moves them to
// the new number when a packet is retransmitted. Each entry holds one
// reference to its notifier (see quic_ack_notifier.h); dropping an entry
// releases it, which is where a finished notifier is freed.
#ifndef QUIC_CONGESTION_QUIC_ACK_NOTIFIER_MANAGER_H_
#define QUIC_CONGESTION_QUIC_ACK_NOTIFIER_MANAGER_H_

#include <unordered_map>
#include <vector>

#include "quic/congestion/quic_ack_notifier.h"
#include "quic/core/quic_protocol.h"
#include "quic/core/quic_time.h"

namespace net {

class QuicAckNotifierManager {
 public:
  QuicAckNotifierManager() = default;
  // Abandons every notifier still tracked; no delegate is called.
  virtual ~QuicAckNotifierManager();
  QuicAckNotifierManager(const QuicAckNotifierManager&) = delete;
  QuicAckNotifierManager& operator=(const QuicAckNotifierManager&) = delete;

  // Takes the packet's notifiers, with the reference each entry carries,
  // under its number; the packet's list is left empty.
  void OnSerializedPacket(SerializedPacket* serialized_packet);
  void OnPacketAcked(QuicPacketNumber packet_number,
                     QuicTime::Delta delta_largest_observed);
  void OnPacketRetransmitted(QuicPacketNumber old_packet_number,
                             QuicPacketNumber new_packet_number,
                             int bytes_retransmitted);
  // The packet's record was dropped without an ack.
  void OnPacketRemoved(QuicPacketNumber packet_number);

  // Packet numbers that have notifiers.
  size_t tracked_packet_count() const { return ack_notifier_map_.size(); }

 private:
  using NotifierList = std::vector<QuicAckNotifier*>;

  std::unordered_map<QuicPacketNumber, NotifierList> ack_notifier_map_;
};

}  // namespace net

#endif  // QUIC_CONGESTION_QUIC_ACK_NOTIFIER_MANAGER_H_
