// The client's packet-number hops and the database records behind them:
// reading both hops when a connection starts (raising the send hop into the
// client's range) and raising the receive hop as received numbers approach
// it. The client calls these on its descriptor's loop and reports a failed
// save to its layer engine.
#ifndef CLIENT_RYL_CLIENT_HOPS_H_
#define CLIENT_RYL_CLIENT_HOPS_H_

#include <cstdint>

#include "client/ryl_packet_number_hop.h"

namespace oxa {
class DatabaseServiceIf;
}

namespace net {

struct ClientHops {
  uint64_t next_send_hop = kInitialNextSendHop;
  uint64_t next_recv_hop = 0;
  // Announced in the CHLO's option 18; 0 until the hops are read.
  uint8_t expected_reserve_bits = 0;
};

struct HopReadResult {
  // A stored row was read.
  bool found = false;
  // Raising the send hop into the client's range could not be saved.
  bool save_failed = false;
};

// Reads the stored hops of |connection_id|: the send hop becomes the larger
// of the held and the stored one, then at least kClientSendHopBase (a raise
// is saved); the receive hop becomes the stored one, or 0 while
// system:ignore_recv_number_value is set; the expected reserve bits follow
// the send hop while system:add_quic_reserve_bits_in_packet is set.
HopReadResult ReadHopFromDb(oxa::DatabaseServiceIf* db, uint64_t connection_id, int32_t layer,
                            ClientHops* hops);

enum class RecvHopUpdate { kUnchanged, kSaved, kSaveFailed };

// Raises the receive hop above the largest received number when the
// numbers came within the margin of it, and saves it. The raised value stays
// when the save fails.
RecvHopUpdate UpdateRecvHop(oxa::DatabaseServiceIf* db, uint64_t connection_id,
                            uint64_t largest_received, ClientHops* hops);

}  // namespace net

#endif  // CLIENT_RYL_CLIENT_HOPS_H_
