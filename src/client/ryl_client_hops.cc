/*
 * Loads a client connection's packet-number hops from the database and moves the receive hop
 * forward as packets arrive. ReadHopFromDb fills the ClientHops that UpdateRecvHop later works on,
 * so it runs first. Both change the caller's struct before they save, and a failed save shows only
 * in the result and leaves the new hop in use.
 */
#include "client/ryl_client_hops.h"

#include <algorithm>
#include <ios>

#include "base/logging.h"
#include "device/db/database_service_if.h"
#include "engine/registered_parameters.h"

namespace net {

HopReadResult ReadHopFromDb(oxa::DatabaseServiceIf* db, uint64_t connection_id, int32_t layer,
                            ClientHops* hops) {
  HopReadResult result;
  oxa::NextHopInfo info;
  if (db->GetNextHopInfo(connection_id, &info) == -1) {
    LOG(INFO) << " GetNextHopInfo failed." << " connection_id=" << connection_id
              << " layer=" << layer;
  } else {
    result.found = true;
    LOG(INFO) << " GetNextHopInfo succeeded." << " next_send_hop=" << info.next_send_hop
              << " next_recv_hop=" << info.next_recv_hop;
    // Taking the larger keeps an older row from pulling the send hop below the one already held.
    hops->next_send_hop = std::max(hops->next_send_hop, info.next_send_hop);
    hops->next_recv_hop = info.next_recv_hop;
  }
  // The client's numbers stay apart from the gateway's under the shared key.
  const uint64_t raised = ClientSendHop(hops->next_send_hop);
  // The initial 400000 becomes 1099511800000 here and is saved; a hop already in the client's
  // range costs no write.
  if (raised != hops->next_send_hop) {
    hops->next_send_hop = raised;
    if (!db->SaveNextSendHopInfo(connection_id, raised)) {
      LOG(ERROR) << " SaveNextSendHopInfo failed. connection_id=" << connection_id;
      result.save_failed = true;
    }
  }
  if (oxa::param::system_ignore_recv_number_value().value() != 0) {
    LOG(INFO) << " RylQuicClient::ReadHopFromDb ignore next_recv_hop:" << hops->next_recv_hop
              << " from database, set it to 0.";
    hops->next_recv_hop = 0;
  }
  if (oxa::param::system_add_quic_reserve_bits_in_packet().value() != 0) {
    // Must follow the raise, since the bits come from the final send hop: 1099511800000 is step
    // 5497559, which mod 3 is 2, giving 0xC0.
    hops->expected_reserve_bits = ReserveBitsForHop(hops->next_send_hop);
    LOG(INFO) << " expected reserve bits to:0x" << std::hex << int{hops->expected_reserve_bits};
  }
  return result;
}

RecvHopUpdate UpdateRecvHop(oxa::DatabaseServiceIf* db, uint64_t connection_id,
                            uint64_t largest_received, ClientHops* hops) {
  const uint64_t raised = RaiseHopAbove(hops->next_recv_hop, largest_received);
  // With the hop at 200000, number 100000 changes nothing, while 100001 raises it to 400000.
  if (raised == hops->next_recv_hop) return RecvHopUpdate::kUnchanged;
  hops->next_recv_hop = raised;
  LOG(INFO) << "RylQuicClient::IncreaseNextRecvHop" << " increase next_recv_hop: " << raised
            << " current_recv_number: " << largest_received;
  if (!db->SaveNextRecvHopInfo(connection_id, raised)) return RecvHopUpdate::kSaveFailed;
  return RecvHopUpdate::kSaved;
}

}  // namespace net
