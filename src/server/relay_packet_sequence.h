// RelayPacketSequence: turns the relay control connection's byte stream back
// into messages. Reads are appended as chunks; each call of doParse takes one
// step and hands every completed message to the consumer.
#ifndef SERVER_RELAY_PACKET_SEQUENCE_H_
#define SERVER_RELAY_PACKET_SEQUENCE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "server/relay_message.h"
#include "tolm/packet_chunk_queue.h"

namespace net {

class RelayPacketConsumer;

// A payload above this is accepted with a warning (the relay never sends one).
inline constexpr uint16_t kRelayPayloadWarnLength = 2000;

class RelayPacketSequence {
 public:
  explicit RelayPacketSequence(RelayPacketConsumer* consumer);
  virtual ~RelayPacketSequence();
  RelayPacketSequence(const RelayPacketSequence&) = delete;
  RelayPacketSequence& operator=(const RelayPacketSequence&) = delete;

  void put_data_in(std::unique_ptr<char[]> chunk, size_t length);
  // One step; false when nothing more can be done with the bytes buffered.
  bool doParse(int32_t arg);
  // Drops the message in progress and every buffered chunk: the next byte
  // put in starts a message.
  void Reset();

  size_t read_char(void* buffer, size_t n) { return chunks_.read_char(buffer, n); }
  size_t read_2(void* buffer) { return chunks_.read_2(buffer); }
  size_t read_2_ntos(uint16_t* value) { return chunks_.read_2_ntos(value); }

  size_t buffered_bytes() const { return chunks_.buffered_bytes(); }
  bool has_message_in_progress() const { return message_ != nullptr; }

 private:
  RelayPacketConsumer* consumer_;
  PacketChunkQueue chunks_;
  std::unique_ptr<RelayMessage> message_;
  size_t last_packet_offset_ = 0;
};

}  // namespace net

#endif  // SERVER_RELAY_PACKET_SEQUENCE_H_
