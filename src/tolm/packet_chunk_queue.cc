/*
 * A first-in, first-out byte queue built from owned chunks: put_data_in appends at the back, the
 * read methods copy from the front across chunk borders, and buffered_ is kept equal to the unread
 * bytes.
 */
#include "tolm/packet_chunk_queue.h"

#include <cstring>

namespace net {

void PacketChunkQueue::put_data_in(std::unique_ptr<char[]> data, size_t length) {
  if (length == 0 || !data) return;
  chunks_.push_back(Chunk{std::move(data), length, 0});
  buffered_ += length;
}

size_t PacketChunkQueue::read_char(void* buffer, size_t n) {
  char* out = static_cast<char*>(buffer);
  size_t copied = 0;
  while (copied < n && !chunks_.empty()) {
    Chunk& front = chunks_.front();
    size_t take = front.length - front.read_pos;
    if (take > n - copied) take = n - copied;
    memcpy(out + copied, front.data.get() + front.read_pos, take);
    front.read_pos += take;
    copied += take;
    if (front.read_pos == front.length) chunks_.pop_front();
  }
  buffered_ -= copied;
  return copied;
}

// A lone byte stays queued until its partner arrives, so a two-byte field is never split between
// calls.
size_t PacketChunkQueue::read_2(void* buffer) {
  if (buffered_ < 2) return 0;
  return read_char(buffer, 2);
}

size_t PacketChunkQueue::read_2_ntos(uint16_t* value) {
  // High byte first: 0x12 then 0x34 gives 0x1234.
  uint8_t bytes[2];
  if (read_2(bytes) != 2) return 0;
  *value = static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
  return 2;
}

void PacketChunkQueue::clear() {
  chunks_.clear();
  buffered_ = 0;
}

}  // namespace net
