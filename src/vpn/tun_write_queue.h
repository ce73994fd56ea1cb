// TunWriteQueue: packets waiting to be written to the TUN device.
//
// A single-producer, single-consumer ring of 102,400 DataBuffer slots
// (102,399 usable) whose descriptors point, without owning, into one
// 10,240,000-byte arena. The producer (the tunnel loop) copies each packet
// into the arena at the write offset, starting again at 0 when the packet
// would run past the end. It alone moves the tail and the write offset; the
// consumer ("win_tun_write") alone moves the head. Tail and head are
// published with release and read with acquire.
//
// Bytes of packets still queued are never overwritten: the span from the
// head packet's offset to the write offset is held, and a packet whose copy
// would overlap it is dropped and counted.
#ifndef VPN_TUN_WRITE_QUEUE_H_
#define VPN_TUN_WRITE_QUEUE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "transport/data_buffer.h"

namespace net {

class TunWriteQueue {
 public:
  static constexpr size_t kSlots = 102400;
  static constexpr uint32_t kArenaSize = 10240000;

  enum class PushResult {
    kQueued,
    // The copy would overwrite bytes of a packet not yet written.
    kArenaDrop,
    // All 102,399 usable slots hold packets.
    kQueueDrop,
    // An empty packet: nothing to write.
    kEmpty,
  };

  TunWriteQueue();
  TunWriteQueue(const TunWriteQueue&) = delete;
  TunWriteQueue& operator=(const TunWriteQueue&) = delete;

  // Producer side.
  PushResult Push(const uint8_t* data, uint16_t length);
  uint32_t write_offset() const { return write_offset_; }
  // Tests place the write offset where a wrap rule is to be shown; only
  // while the queue is empty.
  void SetWriteOffsetForTest(uint32_t offset);

  // Consumer side. Front is valid until the next Pop; null when empty.
  const DataBuffer* Front() const;
  void Pop();
  // Drops everything queued (consumer side: no drain may run meanwhile).
  void Clear();

  bool empty() const;
  size_t size() const;

  uint64_t arena_drops() const { return arena_drops_.load(std::memory_order_relaxed); }
  uint64_t queue_drops() const { return queue_drops_.load(std::memory_order_relaxed); }
  const uint8_t* arena() const { return arena_.get(); }

 private:
  // Whether [pos, pos + length) meets the bytes from the head packet's
  // offset to the write offset (taken circularly), given the head index the
  // producer last saw. A stale head only widens the span.
  bool OverlapsQueued(uint32_t pos, uint32_t length, size_t head) const;

  std::unique_ptr<uint8_t[]> arena_;
  std::unique_ptr<DataBuffer[]> slots_;
  std::atomic<size_t> head_{0};
  std::atomic<size_t> tail_{0};
  uint32_t write_offset_ = 0;
  std::atomic<uint64_t> arena_drops_{0};
  std::atomic<uint64_t> queue_drops_{0};
};

}  // namespace net

#endif  // VPN_TUN_WRITE_QUEUE_H_
