/*
 * Passes pointers from one producer thread to one consumer thread with two wrapping indexes.
 * push() advances the write index, while pop() advances the read index and peek() leaves it alone.
 */
#include "appsocket/socket_ring_buffer.h"

#include "base/logging.h"

namespace net {

RingBuffer::RingBuffer(uint64_t capacity)
    : capacity_(capacity), slots_(new void*[capacity]()) {
  CHECK(capacity_ >= 2);
}

RingBuffer::~RingBuffer() = default;

bool RingBuffer::push(void* item) {
  CHECK(item);
  const uint64_t write = write_index_.load(std::memory_order_relaxed);
  const uint64_t next = (write + 1) % capacity_;
  // With capacity 4, read 0 and write 3, next is 0 and the push is refused with three items held.
  if (next == read_index_.load(std::memory_order_acquire)) return false;
  slots_[write] = item;
  write_index_.store(next, std::memory_order_release);
  return true;
}

void* RingBuffer::pop() {
  const uint64_t read = read_index_.load(std::memory_order_relaxed);
  if (read == write_index_.load(std::memory_order_acquire)) return nullptr;
  void* item = slots_[read];
  read_index_.store((read + 1) % capacity_, std::memory_order_release);
  return item;
}

void* RingBuffer::peek(uint64_t i) const {
  const uint64_t read = read_index_.load(std::memory_order_relaxed);
  const uint64_t write = write_index_.load(std::memory_order_acquire);
  // Adding the capacity first keeps the unsigned difference from wrapping: capacity 8, write 1 and
  // read 6 give 11 % 8 = 3.
  const uint64_t held = (capacity_ + write - read) % capacity_;
  if (i >= held) return nullptr;
  return slots_[(read + i) % capacity_];
}

uint64_t RingBuffer::size() const {
  const uint64_t write = write_index_.load(std::memory_order_acquire);
  const uint64_t read = read_index_.load(std::memory_order_acquire);
  return (capacity_ + write - read) % capacity_;
}

}  // namespace net
