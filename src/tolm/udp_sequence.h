// udpSequence: cuts the bytes of a Tolm data stream back into the framed
// records that carry layer-two packets, one record per step. Blocks are taken
// in as they were read off the stream; parsing is a separate step, so a reader
// can take in a batch and then parse it. The device's data listen socket and
// the gateway's data request socket both sit on it.
#ifndef TOLM_UDP_SEQUENCE_H_
#define TOLM_UDP_SEQUENCE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tolm/packet_chunk_queue.h"
#include "transport/udp_packet.h"

namespace net {

// Takes every record the parser completes. The packet holds the record's
// 8 head bytes in |header|, its payload in |data| (|payload| points there,
// |length| bytes), the head's total in |framed_length| and its sequence in
// |seq|.
class UdpPacketSinkIf {
 public:
  virtual ~UdpPacketSinkIf() = default;
  virtual void AcceptParsedPacket(uint32_t stream_id, std::unique_ptr<udpPacket> packet) = 0;
};

enum class UdpParseResult {
  // Nothing complete yet; the bytes buffered stay for the next step.
  kNeedMore,
  // One record went to the sink; call again for the next.
  kPacket,
  // The framing is lost: every buffered byte was dropped. The caller decides
  // what follows (a stream that cannot resynchronise is closed).
  kError,
};

class udpSequence {
 public:
  // |sink| must outlive the sequence. |work_mode| only names the mode in log
  // lines.
  udpSequence(int32_t work_mode, uint32_t stream_id, UdpPacketSinkIf* sink);
  udpSequence(const udpSequence&) = delete;
  udpSequence& operator=(const udpSequence&) = delete;

  // Takes one block read off the stream (the sequence owns it from now on).
  void put_data_in(std::unique_ptr<char[]> block, size_t length);

  // One step: completes at most one record.
  UdpParseResult doParse(uint64_t connection_id);

  size_t buffered_bytes() const { return blocks_.buffered_bytes(); }
  size_t block_count() const { return blocks_.chunk_count(); }
  bool packet_in_progress() const { return packet_ != nullptr; }
  uint32_t last_packet_seq() const { return last_packet_seq_debug_; }

 private:
  void DropBuffered(uint64_t connection_id, bool bad_check_word);

  std::unique_ptr<udpPacket> packet_;
  int32_t work_mode_;
  UdpPacketSinkIf* sink_;
  PacketChunkQueue blocks_;
  uint32_t stream_id_;
  uint32_t last_packet_seq_debug_ = 0;
};

}  // namespace net

#endif  // TOLM_UDP_SEQUENCE_H_
