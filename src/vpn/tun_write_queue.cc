/*
 * Passes packets between two threads without a lock. Push copies the bytes, fills the slot and
 * then publishes the tail; Front sees the slot through that tail, and Pop publishes the head,
 * which gives slot and bytes back to the producer.
 */
#include "vpn/tun_write_queue.h"

#include <cstring>

#include "base/logging.h"

namespace net {

TunWriteQueue::TunWriteQueue()
    : arena_(new uint8_t[kArenaSize]), slots_(new DataBuffer[kSlots]) {}

bool TunWriteQueue::OverlapsQueued(uint32_t pos, uint32_t length, size_t head) const {
  const size_t tail = tail_.load(std::memory_order_relaxed);
  if (head == tail) return false;
  const uint64_t held_begin = static_cast<uint64_t>(slots_[head].data - arena_.get());
  const uint64_t held_end = write_offset_;
  const uint64_t begin = pos;
  const uint64_t end = static_cast<uint64_t>(pos) + length;
  // If both ends are equal, the held bytes fill the arena, and the wrapped test below is then true
  // for any non-empty range.
  if (held_begin < held_end) return begin < held_end && end > held_begin;
  // Held bytes wrap: [held_begin, arena end) and [0, held_end).
  return end > held_begin || begin < held_end;
}

TunWriteQueue::PushResult TunWriteQueue::Push(const uint8_t* data, uint16_t length) {
  if (length == 0) return PushResult::kEmpty;
  const size_t tail = tail_.load(std::memory_order_relaxed);
  const size_t head = head_.load(std::memory_order_acquire);
  // One slot stays free, since a full ring would otherwise look empty, with head equal to tail.
  const size_t next = (tail + 1) % kSlots;
  if (next == head) {
    queue_drops_.fetch_add(1, std::memory_order_relaxed);
    return PushResult::kQueueDrop;
  }
  uint32_t pos = write_offset_;
  // A packet is never split: 1,500 bytes at offset 10,239,000 would end at 10,240,500, so they go
  // to 0. An exact fit stays.
  if (static_cast<uint64_t>(pos) + length > kArenaSize) pos = 0;
  if (OverlapsQueued(pos, length, head)) {
    arena_drops_.fetch_add(1, std::memory_order_relaxed);
    return PushResult::kArenaDrop;
  }
  std::memcpy(arena_.get() + pos, data, length);
  DataBuffer& slot = slots_[tail];
  slot.data = arena_.get() + pos;
  slot.length = length;
  slot.position = 0;
  write_offset_ = pos + length;
  // Must come last: the release makes the bytes and the slot visible before the new tail.
  tail_.store(next, std::memory_order_release);
  return PushResult::kQueued;
}

void TunWriteQueue::SetWriteOffsetForTest(uint32_t offset) {
  CHECK(empty());
  CHECK(offset <= kArenaSize);
  write_offset_ = offset;
}

const DataBuffer* TunWriteQueue::Front() const {
  const size_t head = head_.load(std::memory_order_relaxed);
  if (head == tail_.load(std::memory_order_acquire)) return nullptr;
  return &slots_[head];
}

void TunWriteQueue::Pop() {
  const size_t head = head_.load(std::memory_order_relaxed);
  if (head == tail_.load(std::memory_order_acquire)) return;
  head_.store((head + 1) % kSlots, std::memory_order_release);
}

void TunWriteQueue::Clear() {
  head_.store(tail_.load(std::memory_order_acquire), std::memory_order_release);
}

bool TunWriteQueue::empty() const {
  return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire);
}

size_t TunWriteQueue::size() const {
  const size_t head = head_.load(std::memory_order_acquire);
  const size_t tail = tail_.load(std::memory_order_acquire);
  // Adding kSlots keeps the unsigned difference from wrapping: tail 2 and head 102,398 give 4.
  return (tail + kSlots - head) % kSlots;
}

}  // namespace net
