/*
 * Maps each packet number to the notifiers riding on it and passes packet events on to them. A
 * list enters at serialization, may move to new numbers with retransmissions, and leaves by ack,
 * removal or destruction, where each entry's reference is released. Events for numbers without an
 * entry are ignored.
 */
#include "quic/congestion/quic_ack_notifier_manager.h"

#include "base/logging.h"

namespace net {

QuicAckNotifierManager::~QuicAckNotifierManager() {
  for (auto& entry : ack_notifier_map_) {
    for (QuicAckNotifier* notifier : entry.second) {
      notifier->OnPacketAbandoned();
      notifier->Release();
    }
  }
}

void QuicAckNotifierManager::OnSerializedPacket(SerializedPacket* serialized_packet) {
  if (serialized_packet->notifiers.empty()) return;
  NotifierList& list = ack_notifier_map_[serialized_packet->packet_number];
  for (QuicAckNotifier* notifier : serialized_packet->notifiers) {
    if (notifier == nullptr) {
      LOG(ERROR) << "AckNotifier should not be nullptr.";
      continue;
    }
    notifier->OnSerializedPacket();
    list.push_back(notifier);  // the entry's reference moves with it
  }
  serialized_packet->notifiers.clear();
  // The lookup above created the entry even if every notifier was null; an empty one would inflate
  // tracked_packet_count.
  if (list.empty()) ack_notifier_map_.erase(serialized_packet->packet_number);
}

void QuicAckNotifierManager::OnPacketAcked(QuicPacketNumber packet_number,
                                           QuicTime::Delta delta_largest_observed) {
  auto it = ack_notifier_map_.find(packet_number);
  if (it == ack_notifier_map_.end()) return;
  // Taken out first: a delegate may write more data from its callback.
  NotifierList list = std::move(it->second);
  ack_notifier_map_.erase(it);
  for (QuicAckNotifier* notifier : list) {
    notifier->OnAck(delta_largest_observed);
    // Comes after OnAck because it may delete the notifier. A notifier listed twice holds two
    // references, so it outlives the first pass.
    notifier->Release();
  }
}

void QuicAckNotifierManager::OnPacketRetransmitted(QuicPacketNumber old_packet_number,
                                                   QuicPacketNumber new_packet_number,
                                                   int bytes_retransmitted) {
  auto it = ack_notifier_map_.find(old_packet_number);
  if (it == ack_notifier_map_.end()) return;
  NotifierList list = std::move(it->second);
  ack_notifier_map_.erase(it);
  // Looked up only after the old list was moved out and erased, since an insertion may rehash the
  // map and invalidate the iterator.
  NotifierList& target = ack_notifier_map_[new_packet_number];
  for (QuicAckNotifier* notifier : list) {
    notifier->OnPacketRetransmitted(bytes_retransmitted);
    // The reference moves along with the entry, so none is added or released.
    target.push_back(notifier);
  }
}

void QuicAckNotifierManager::OnPacketRemoved(QuicPacketNumber packet_number) {
  auto it = ack_notifier_map_.find(packet_number);
  if (it == ack_notifier_map_.end()) return;
  NotifierList list = std::move(it->second);
  ack_notifier_map_.erase(it);
  for (QuicAckNotifier* notifier : list) {
    CHECK(notifier);
    notifier->OnPacketAbandoned();
    notifier->Release();
  }
}

}  // namespace net
