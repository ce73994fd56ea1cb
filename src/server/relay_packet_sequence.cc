/*
 * Rebuilds relay messages from buffered chunks: doParse reads a header, fills the payload over as
 * many calls as it takes, then passes the message to the consumer. Callers repeat it until it
 * returns false.
 */
#include "server/relay_packet_sequence.h"

#include "base/logging.h"
#include "server/relay_packet_consumer.h"

namespace net {

RelayPacketSequence::RelayPacketSequence(RelayPacketConsumer* consumer) : consumer_(consumer) {}

RelayPacketSequence::~RelayPacketSequence() {}

void RelayPacketSequence::put_data_in(std::unique_ptr<char[]> chunk, size_t length) {
  chunks_.put_data_in(std::move(chunk), length);
}

void RelayPacketSequence::Reset() {
  chunks_.clear();
  message_.reset();
  last_packet_offset_ = 0;
}

bool RelayPacketSequence::doParse(int32_t arg) {
  if (chunks_.chunk_count() == 0) return false;
  size_t n;
  if (!message_) {
    // Header bytes are consumed as they are read, so it waits for all four.
    if (chunks_.buffered_bytes() < kRelayHeaderSize) return false;
    uint8_t head[2];
    uint16_t length = 0;
    chunks_.read_char(head, 2);
    chunks_.read_2_ntos(&length);
    if (length > kRelayPayloadWarnLength) {
      LOG(WARNING) << "warning:RelayPacket Sequence data length overflow:" << length;
    }
    message_ = std::make_unique<RelayMessage>(head[0], head[1], length);
    last_packet_offset_ = 0;
    n = std::min<size_t>(chunks_.buffered_bytes(), length);
  } else {
    n = message_->payload_length() - last_packet_offset_;
  }
  // Out of bytes: the partial message stays for the next chunk. An empty payload passes and
  // completes at once.
  if (n == 0 && message_->payload_length() != 0) return false;
  last_packet_offset_ += chunks_.read_char(message_->payload() + last_packet_offset_, n);
  if (last_packet_offset_ < message_->payload_length()) return true;
  // Message and offset are cleared before the consumer runs, leaving the parser ready for a new
  // header.
  std::unique_ptr<RelayMessage> done = std::move(message_);
  last_packet_offset_ = 0;
  if (consumer_->ProcessAndForwardPacket(&done, arg)) done.reset();
  return true;
}

}  // namespace net
