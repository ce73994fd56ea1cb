/*
 * Rebuilds whole packets from a byte stream whose blocks can break anywhere. put_data_in queues
 * the blocks, and each doParse call takes at most one record from them and gives the finished
 * packet to the sink, so a caller repeats doParse while it returns kPacket. A record cut short
 * stays in packet_ between calls. Nothing here locks, so calls on one object must not overlap.
 */
#include "tolm/udp_sequence.h"

#include <algorithm>
#include <utility>

#include "base/logging.h"
#include "engine/registered_parameters.h"
#include "quic/core/framed_record.h"
#include "transport/ryl_quic_socket_system.h"

namespace net {

// A record must fit the packet record's data area it is collected into.
static_assert(kFramedRecordMaxCollectedLength ==
              static_cast<size_t>(kUdpPacketBufferSize) + UDP_PACKET_HEADSIZE);

udpSequence::udpSequence(int32_t work_mode, uint32_t stream_id, UdpPacketSinkIf* sink)
    : work_mode_(work_mode), sink_(sink), stream_id_(stream_id) {}

void udpSequence::put_data_in(std::unique_ptr<char[]> block, size_t length) {
  blocks_.put_data_in(std::move(block), length);
}

// Once a head is rejected, the position of the next record is unknown, so everything queued goes,
// not just the one record. The count is logged before the clear that would zero it.
void udpSequence::DropBuffered(uint64_t connection_id, bool bad_check_word) {
  if (bad_check_word) {
    LOG(ERROR) << "connection L2UDP packet parse error,ignore data connectionId=" << connection_id;
  }
  LOG(ERROR) << "connection L2UDP packet parse error,drop data connectionId=" << connection_id
             << " stream " << stream_id_ << " dropped " << blocks_.buffered_bytes() << " bytes";
  blocks_.clear();
  packet_.reset();
}

UdpParseResult udpSequence::doParse(uint64_t connection_id) {
  if (blocks_.chunk_count() == 0) return UdpParseResult::kNeedMore;
  const char* mode = RylQuicSocketSystem::GetModeName(work_mode_);
  if (packet_ == nullptr) {
    // A partial head is left in the queue untouched, so packet_ is only ever set with a fully
    // decoded head.
    if (blocks_.buffered_bytes() < UDP_PACKET_HEADSIZE) return UdpParseResult::kNeedMore;
    auto packet = std::make_unique<udpPacket>();
    blocks_.read_char(packet->header, UDP_PACKET_HEADSIZE);
    FramedRecordHead head;
    FramedRecordStatus status = DecodeFramedRecordHead(
        reinterpret_cast<const uint8_t*>(packet->header), kFramedRecordMaxCollectedLength, &head);
    // A jump, say from 7 to 9, is only logged and the record is still parsed. Zero means no
    // earlier sequence to compare with.
    if (last_packet_seq_debug_ != 0 && head.sequence != last_packet_seq_debug_ + 1) {
      LOG(ERROR) << "error :  stream_id_: " << stream_id_
                 << " last_packet_seq_debug_ =" << last_packet_seq_debug_
                 << " seq in packet :" << head.sequence << " on " << mode;
    }
    last_packet_seq_debug_ = head.sequence;
    if (status != FramedRecordStatus::kOk) {
      DropBuffered(connection_id, status == FramedRecordStatus::kBadCheckWord);
      return UdpParseResult::kError;
    }
    packet->framed_length = head.total_length;
    packet->seq = static_cast<int32_t>(head.sequence);
    packet->received = 0;
    packet_ = std::move(packet);
  }

  // With a 100-byte payload and 60 bytes queued, this call takes 60 and returns kNeedMore; the
  // next finds packet_ set, skips the head and wants the other 40.
  const int32_t payload_length = static_cast<int32_t>(packet_->framed_length - UDP_PACKET_HEADSIZE);
  const size_t wanted = static_cast<size_t>(payload_length - packet_->received);
  const size_t take = std::min(wanted, blocks_.buffered_bytes());
  packet_->received +=
      static_cast<int32_t>(blocks_.read_char(packet_->data + packet_->received, take));

  if (packet_->received != payload_length) {
    VLOG(1) << "udpSequence::doParse finished , left packet size: " << blocks_.buffered_bytes();
    return UdpParseResult::kNeedMore;
  }
  // Emptying packet_ first makes the next call start at a new head.
  std::unique_ptr<udpPacket> done = std::move(packet_);
  done->length = payload_length;
  done->payload = done->data;
  if (work_mode_ == APP_MODE) {
    VLOG(1) << "udpSequence::doParse found a packet:data seq:" << done->seq
            << " ,data len: " << done->framed_length;
  }
  if (oxa::param::system_DumpAllL2Data().value() != 0) {
    LOG(INFO) << "\t L2Packet L2(recv):\t" << static_cast<const void*>(done.get())
              << "\t seq:" << done->seq << " \tStream:" << stream_id_ << "\t len:" << done->length
              << " \t " << mode << "\t L1: " << connection_id;
  }
  // Ownership passes to the sink here, so the logging that reads the packet has to come earlier.
  sink_->AcceptParsedPacket(stream_id_, std::move(done));
  return UdpParseResult::kPacket;
}

}  // namespace net
