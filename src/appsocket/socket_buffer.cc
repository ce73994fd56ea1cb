/*
 * Keeps queued send data in one ring per descriptor and counts its bytes twice, in the
 * descriptor's entry and in the entry of the loop that serves it. An append makes the ring on
 * demand, raises both counts and pushes the node. A drain lowers the descriptor's count itself and
 * reports the same bytes through OnThreadSendData; a delete takes whatever is still unsent off the
 * loop's count. Appends and deletes hold the entry's lock exclusively. The descriptor alone
 * selects the ring and the buffer index only the loop counters, so calls for one descriptor must
 * keep to one index.
 */
#include "appsocket/socket_buffer.h"

#include <sys/time.h>

#include <mutex>

#include "transport/socket_log.h"
#include "base/logging.h"
#include "engine/registered_parameters.h"

namespace net {

// The block is allocated uninitialised, so the caller has to fill all |length| bytes before
// queueing the node: the drain sends up to length(), not up to what was copied.
SendBufferNode::SendBufferNode(uint64_t length)
    : data_(new uint8_t[length]), length_(length) {
  struct timeval now {};
  gettimeofday(&now, nullptr);
  created_seconds_ = static_cast<uint32_t>(now.tv_sec);
  created_microseconds_ = static_cast<uint32_t>(now.tv_usec);
}

SendBufferNode::~SendBufferNode() = default;

// Moves the start of the unsent part after a partial write. The check keeps sent_ at or below
// length_, without which the unsigned subtraction in unsent() would wrap. A 1000-byte node with
// 400 sent takes at most 600 more.
void SendBufferNode::add_sent(uint64_t bytes) {
  CHECK(bytes <= unsent());
  sent_ += static_cast<uint32_t>(bytes);
}

// Has to run before AddNodeToBuffer, which copies the driver and the connection id from the node
// into the descriptor's entry.
void SendBufferNode::Stamp(uint64_t connection_id, uint32_t stream_id,
                           RylL2SocketDriverIf* driver) {
  connection_id_ = connection_id;
  stream_id_ = stream_id;
  driver_ = driver;
}

TolmSocketBuffer::TolmSocketBuffer()
    : TolmSocketBuffer(oxa::param::system_initial_max_tolm_fd_number().value()) {}

// A negative size becomes an empty table, for which every index check fails. The array is sized
// from the member, so fd_table_size_ must stay declared before fds_.
TolmSocketBuffer::TolmSocketBuffer(int32_t fd_table_size)
    : fd_table_size_(fd_table_size < 0 ? 0 : fd_table_size),
      fds_(new FdBufferEntry[fd_table_size_]) {}

// Nodes still queued are deleted here through their real type, because the ring hands out untyped
// pointers. No lock is taken, so no other thread may still be using the buffer.
TolmSocketBuffer::~TolmSocketBuffer() {
  for (int32_t fd = 0; fd < fd_table_size_; ++fd) {
    RingBuffer* ring = fds_[fd].ring_.get();
    if (!ring) continue;
    while (void* node = ring->pop()) delete static_cast<SendBufferNode*>(node);
  }
}

void TolmSocketBuffer::CheckIndices(int32_t buffer_index, int32_t fd,
                                    const char* method) const {
  const bool valid =
      buffer_index >= 0 && buffer_index < kMaxBufferIndex && fd >= 0 && fd < fd_table_size_;
  if (valid) return;
  SOCKET_LOG_ERROR(fd, method) << "error: invalid parameter, buffer_index=" << buffer_index
                               << ", fd_table_size=" << fd_table_size_;
  CHECK(valid) << "invalid parameter";
}

FdBufferEntry* TolmSocketBuffer::GetFdBuffer(int32_t buffer_index, int32_t fd) {
  CheckIndices(buffer_index, fd, "TolmSocketBuffer::GetFdBuffer");
  return &fds_[fd];
}

ThreadBufferEntry* TolmSocketBuffer::GetThreadBuffer(int32_t buffer_index) {
  // Descriptor 0 only satisfies the shared check; the table therefore needs at least one entry
  // even for this call.
  CheckIndices(buffer_index, 0, "TolmSocketBuffer::GetThreadBuffer");
  return &threads_[buffer_index];
}

// Returns an existing ring untouched, so the loop's active count rises once per ring and not once
// per node. A new ring starts with no bytes and an unblocked stream.
RingBuffer* TolmSocketBuffer::CreateRingBufferLocked(int32_t buffer_index, int32_t fd,
                                                     FdBufferEntry* entry) {
  if (entry->ring_) return entry->ring_.get();
  entry->ring_ = std::make_unique<RingBuffer>();
  entry->fd_buffer_size_.store(0);
  entry->quic_can_write_.store(true);
  const uint32_t active = threads_[buffer_index].active_fd_count_.fetch_add(1) + 1;
  SOCKET_LOG_INFO(fd, "TolmSocketBuffer::CreateRingBuffer")
      << "buffer_index=" << buffer_index << ", active_fd_count = " << active;
  return entry->ring_.get();
}

RingBuffer* TolmSocketBuffer::CreateRingBuffer(int32_t buffer_index, int32_t fd) {
  FdBufferEntry* entry = GetFdBuffer(buffer_index, fd);
  std::unique_lock<std::shared_mutex> guard(entry->lock_);
  return CreateRingBufferLocked(buffer_index, fd, entry);
}

bool TolmSocketBuffer::AddNodeToBuffer(int32_t buffer_index, int32_t fd, SendBufferNode* node) {
  FdBufferEntry* entry = GetFdBuffer(buffer_index, fd);
  ThreadBufferEntry& thread = threads_[buffer_index];
  std::unique_lock<std::shared_mutex> guard(entry->lock_);
  RingBuffer* ring = CreateRingBufferLocked(buffer_index, fd, entry);
  const auto length = static_cast<uint32_t>(node->length());
  // Both counts rise before the push and are taken back if the ring refuses the node, so a node
  // that a drain can reach is already counted when its bytes are subtracted. The ring, driver and
  // connection id set above stay in place after a refusal.
  thread.consumed_buffer_size_.fetch_add(length);
  entry->fd_buffer_size_.fetch_add(length);
  entry->driver_ = node->driver();
  entry->connection_id_ = node->connection_id();
  if (!ring->push(node)) {
    thread.consumed_buffer_size_.fetch_sub(length);
    entry->fd_buffer_size_.fetch_sub(length);
    return false;
  }
  return true;
}

bool TolmSocketBuffer::DeleteRingBuffer(int32_t buffer_index, int32_t fd) {
  FdBufferEntry* entry = GetFdBuffer(buffer_index, fd);
  ThreadBufferEntry& thread = threads_[buffer_index];
  // A drain works on plain node pointers under the shared lock; holding it exclusively here keeps
  // those nodes from being deleted in the middle of a write.
  std::unique_lock<std::shared_mutex> guard(entry->lock_);
  if (!entry->ring_) return false;
  uint64_t dropped = 0;
  uint64_t count = 0;
  while (void* item = entry->ring_->pop()) {
    auto* node = static_cast<SendBufferNode*>(item);
    // Only unsent bytes are given back, since the drain already reported the rest. With two
    // 1000-byte nodes and 400 bytes of the first written, 1600 are dropped here.
    dropped += node->unsent();
    ++count;
    delete node;
  }
  if (dropped != 0) {
    SOCKET_LOG_INFO(fd, "TolmSocketBuffer::DeleteRingBuffer")
        << "Warning, drop unsend buffer data, buffer_index=" << buffer_index
        << ", ring_buffer_node_count=" << count << ", drop data size=" << dropped;
  }
  entry->ring_.reset();
  // The next owner of the descriptor may be on another connection: a driver
  // kept from this one could be gone by then.
  entry->driver_ = nullptr;
  entry->connection_id_ = 0;
  entry->fd_buffer_size_.store(0);
  entry->quic_can_write_.store(true);

  // The entry's lock covers one descriptor, while others on the same loop change this counter
  // concurrently. A failed exchange reloads |active|, so the zero test sees the fresh value and
  // the count cannot wrap below zero.
  uint32_t active = thread.active_fd_count_.load();
  do {
    if (active == 0) {
      SOCKET_LOG_INFO(fd, "TolmSocketBuffer::DeleteRingBuffer")
          << "Warning invalid active_fd_count_=" << active;
      break;
    }
  } while (!thread.active_fd_count_.compare_exchange_weak(active, active - 1));

  uint32_t consumed = thread.consumed_buffer_size_.load();
  do {
    if (consumed < dropped) {
      SOCKET_LOG_ERROR(fd, "TolmSocketBuffer::DeleteRingBuffer")
          << "invalid consumed_buffer_size_=" << consumed << ", released_buffer_size=" << dropped;
      thread.consumed_buffer_size_.store(0);
      CHECK(consumed >= dropped) << "invalid consumed_buffer_size_";
      break;
    }
  } while (!thread.consumed_buffer_size_.compare_exchange_weak(
      consumed, consumed - static_cast<uint32_t>(dropped)));
  return true;
}

// Leaves |kind| and |fd| of the status to the caller. The lock keeps the ring from being deleted
// while its size is read, but the loop's two counters can move at any time, so the snapshot may be
// out of date once it is used.
void TolmSocketBuffer::GetBufferStatus(int32_t buffer_index, int32_t fd,
                                       SocketBufferStatus* status) {
  FdBufferEntry* entry = GetFdBuffer(buffer_index, fd);
  const ThreadBufferEntry& thread = threads_[buffer_index];
  std::shared_lock<std::shared_mutex> guard(entry->lock_);
  status->ring_buffer_count = entry->ring_ ? static_cast<uint32_t>(entry->ring_->size()) : 0;
  status->ring_buffer_size = entry->fd_buffer_size_.load();
  status->fd_count = thread.active_fd_count_.load();
  status->thread_buffer_size = thread.consumed_buffer_size_.load();
}

bool TolmSocketBuffer::GetBufferCanWrite(int32_t buffer_index, int32_t fd) {
  return GetFdBuffer(buffer_index, fd)->buffer_can_write_.load();
}

void TolmSocketBuffer::SetBufferCanWrite(int32_t buffer_index, int32_t fd, bool flag) {
  GetFdBuffer(buffer_index, fd)->buffer_can_write_.store(flag);
}

// Stays true until a drain stops on a blocked stream; making or dropping the ring also sets it
// back to true.
bool TolmSocketBuffer::GetQuicCanWrite(int32_t buffer_index, int32_t fd) {
  return GetFdBuffer(buffer_index, fd)->quic_can_write_.load();
}

uint32_t TolmSocketBuffer::GetConsumedWriteBufferSize(int32_t buffer_index, int32_t fd) {
  return GetFdBuffer(buffer_index, fd)->fd_buffer_size_.load();
}

// Lowers the loop's count only, as the drain has already lowered the descriptor's. The counter is
// atomic, so the drain can call this after letting go of the entry's lock.
bool TolmSocketBuffer::OnThreadSendData(int32_t buffer_index, int32_t fd, uint32_t bytes) {
  CheckIndices(buffer_index, fd, "TolmSocketBuffer::OnThreadSendData");
  std::atomic<uint32_t>& consumed = threads_[buffer_index].consumed_buffer_size_;
  uint32_t current = consumed.load();
  do {
    if (current < bytes) {
      SOCKET_LOG_ERROR(fd, "TolmSocketBuffer::OnThreadSendData")
          << "consumed_buffer_size_= " << current << ", send_buffer_size=" << bytes;
      consumed.store(0);
      CHECK(current >= bytes) << "invalid consumed_buffer_size_";
      return false;
    }
  } while (!consumed.compare_exchange_weak(current, current - bytes));
  return true;
}

}  // namespace net
