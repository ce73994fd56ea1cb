// PacketChunkQueue: received bytes kept as the chunks they were read in, so
// that a reassembler copies each byte once, straight into the message it
// belongs to. The control indication reassembler and the relay message
// reassembler both sit on it.
#ifndef TOLM_PACKET_CHUNK_QUEUE_H_
#define TOLM_PACKET_CHUNK_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

namespace net {

class PacketChunkQueue {
 public:
  PacketChunkQueue() = default;
  PacketChunkQueue(const PacketChunkQueue&) = delete;
  PacketChunkQueue& operator=(const PacketChunkQueue&) = delete;

  // Appends |length| bytes that the queue now owns; an empty chunk is dropped.
  void put_data_in(std::unique_ptr<char[]> data, size_t length);
  // Copies up to |n| bytes from the front into |buffer| and frees every chunk
  // whose last byte was taken. Returns the number of bytes copied.
  size_t read_char(void* buffer, size_t n);
  // Two bytes as they stand; 2, or 0 (nothing taken) with fewer buffered.
  size_t read_2(void* buffer);
  // Two bytes in network order converted to host order; 2, or 0.
  size_t read_2_ntos(uint16_t* value);

  size_t buffered_bytes() const { return buffered_; }
  size_t chunk_count() const { return chunks_.size(); }
  // Frees every chunk.
  void clear();

 private:
  struct Chunk {
    std::unique_ptr<char[]> data;
    size_t length = 0;
    size_t read_pos = 0;
  };
  std::deque<Chunk> chunks_;
  size_t buffered_ = 0;
};

}  // namespace net

#endif  // TOLM_PACKET_CHUNK_QUEUE_H_
