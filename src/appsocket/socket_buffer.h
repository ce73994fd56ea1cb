// The send side's storage: SendBufferNode (one block of queued application
// data), TolmSocketBuffer (one ring per descriptor, with the counters of each
// descriptor and of each loop thread) and SocketBufferStatus (the snapshot the
// buffer pool decides from).
#ifndef APPSOCKET_SOCKET_BUFFER_H_
#define APPSOCKET_SOCKET_BUFFER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "appsocket/socket_ring_buffer.h"

namespace net {

class RylL2SocketDriverIf;

// Socket kinds as the buffer pool tells them apart.
inline constexpr int32_t kSocketKindStream = 1;
inline constexpr int32_t kSocketKindDatagram = 2;

// One loop pool has at most this many protocol loops, each with its own
// send accounting.
inline constexpr int32_t kMaxBufferIndex = 20;

class SendBufferNode {
 public:
  explicit SendBufferNode(uint64_t length);
  ~SendBufferNode();
  SendBufferNode(const SendBufferNode&) = delete;
  SendBufferNode& operator=(const SendBufferNode&) = delete;

  uint8_t* data() { return data_.get(); }
  uint64_t length() const { return length_; }
  uint32_t sent() const { return sent_; }
  uint64_t unsent() const { return length_ - sent_; }
  void add_sent(uint64_t bytes);

  // Where the node goes: the socket's layer-two connection, its stream, and
  // the driver the socket used when it queued the node (compared, never
  // called: it may be gone by the time the node is drained).
  void Stamp(uint64_t connection_id, uint32_t stream_id, RylL2SocketDriverIf* driver);
  uint64_t connection_id() const { return connection_id_; }
  uint32_t stream_id() const { return stream_id_; }
  RylL2SocketDriverIf* driver() const { return driver_; }

  uint32_t created_seconds() const { return created_seconds_; }
  uint32_t created_microseconds() const { return created_microseconds_; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  uint64_t length_;
  uint32_t created_seconds_ = 0;
  uint32_t created_microseconds_ = 0;
  uint64_t connection_id_ = 0;
  uint32_t stream_id_ = 0;
  uint32_t sent_ = 0;
  RylL2SocketDriverIf* driver_ = nullptr;
};

struct SocketBufferStatus {
  uint32_t ring_buffer_count = 0;
  uint32_t ring_buffer_size = 0;
  uint32_t fd_count = 0;
  uint32_t thread_buffer_size = 0;
  int32_t kind = kSocketKindStream;
  int32_t fd = 0;
};

struct ThreadBufferEntry {
  // Descriptors served on this loop that hold a ring.
  std::atomic<uint32_t> active_fd_count_{0};
  // Bytes those descriptors have queued and not yet sent.
  std::atomic<uint32_t> consumed_buffer_size_{0};
};

struct FdBufferEntry {
  std::unique_ptr<RingBuffer> ring_;
  // The connection and driver of the most recently queued node, forgotten
  // with the ring. Written under |lock_| held exclusively.
  RylL2SocketDriverIf* driver_ = nullptr;
  uint64_t connection_id_ = 0;
  // Unsent bytes of the nodes in the ring.
  std::atomic<uint32_t> fd_buffer_size_{0};
  // Written only by the drain: false while the stream is write-blocked.
  std::atomic<bool> quic_can_write_{true};
  // False while the socket is told to stop sending.
  std::atomic<bool> buffer_can_write_{true};
  // Exclusive for appends and deletes; shared for status reads and drains.
  std::shared_mutex lock_;
};

class TolmSocketBuffer {
 public:
  // The descriptor table has system/initial_max_tolm_fd_number entries.
  TolmSocketBuffer();
  explicit TolmSocketBuffer(int32_t fd_table_size);
  virtual ~TolmSocketBuffer();
  TolmSocketBuffer(const TolmSocketBuffer&) = delete;
  TolmSocketBuffer& operator=(const TolmSocketBuffer&) = delete;

  // Takes |node| on success; on false the caller still owns it.
  bool AddNodeToBuffer(int32_t buffer_index, int32_t fd, SendBufferNode* node);
  // The descriptor's ring, made when it has none.
  RingBuffer* CreateRingBuffer(int32_t buffer_index, int32_t fd);
  // Drops the queued nodes; false when the descriptor had no ring.
  bool DeleteRingBuffer(int32_t buffer_index, int32_t fd);
  void GetBufferStatus(int32_t buffer_index, int32_t fd, SocketBufferStatus* status);
  bool GetBufferCanWrite(int32_t buffer_index, int32_t fd);
  void SetBufferCanWrite(int32_t buffer_index, int32_t fd, bool flag);
  bool GetQuicCanWrite(int32_t buffer_index, int32_t fd);
  uint32_t GetConsumedWriteBufferSize(int32_t buffer_index, int32_t fd);
  bool OnThreadSendData(int32_t buffer_index, int32_t fd, uint32_t bytes);
  FdBufferEntry* GetFdBuffer(int32_t buffer_index, int32_t fd);
  ThreadBufferEntry* GetThreadBuffer(int32_t buffer_index);

  int32_t fd_table_size() const { return fd_table_size_; }

 private:
  // Both indices in range, else a failed check after the error line.
  void CheckIndices(int32_t buffer_index, int32_t fd, const char* method) const;
  // With the entry's lock held exclusively.
  RingBuffer* CreateRingBufferLocked(int32_t buffer_index, int32_t fd, FdBufferEntry* entry);

  ThreadBufferEntry threads_[kMaxBufferIndex];
  const int32_t fd_table_size_;
  std::unique_ptr<FdBufferEntry[]> fds_;
};

}  // namespace net

#endif  // APPSOCKET_SOCKET_BUFFER_H_
