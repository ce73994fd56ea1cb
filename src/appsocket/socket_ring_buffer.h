// RingBuffer: the lock-free single-producer, single-consumer ring of pointer
// slots behind every socket's send and receive queue. It holds at most
// capacity - 1 pointers (one slot stays free to tell full from empty) and
// does not own what they point to.
#ifndef APPSOCKET_SOCKET_RING_BUFFER_H_
#define APPSOCKET_SOCKET_RING_BUFFER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace net {

class RingBuffer {
 public:
  static constexpr uint64_t kDefaultCapacity = 1024;

  explicit RingBuffer(uint64_t capacity = kDefaultCapacity);
  virtual ~RingBuffer();
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // Producer side. False when full. |item| must not be null: null is what
  // pop() gives for an empty ring.
  bool push(void* item);
  // Consumer side. Null when empty.
  void* pop();
  // Consumer side: the |i|-th oldest pointer without taking it, or null when
  // the ring holds no more than |i|.
  void* peek(uint64_t i) const;
  // Either side; a snapshot while the other side runs.
  uint64_t size() const;
  bool empty() const { return size() == 0; }
  uint64_t capacity() const { return capacity_; }

 private:
  const uint64_t capacity_;
  std::unique_ptr<void*[]> slots_;
  // The producer publishes a slot by storing the write index with release
  // ordering after the slot; the consumer frees one the same way through the
  // read index. Each side reads the other's index with acquire ordering.
  std::atomic<uint64_t> write_index_{0};
  std::atomic<uint64_t> read_index_{0};
};

}  // namespace net

#endif  // APPSOCKET_SOCKET_RING_BUFFER_H_
