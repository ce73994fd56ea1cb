// TolmSocketBufferPool: the budgets of one socket manager. How many bytes a
// descriptor may still queue for sending (per descriptor, shrinking once a
// loop thread holds 5 MiB), and whether received bytes may still be taken in
// (per descriptor, and 100 MiB for the whole manager). Receivers that the
// manager's total refused while their own buffers were empty are resumed
// when budget comes back: nothing else would make them fetch again.
#ifndef APPSOCKET_SOCKET_BUFFER_POOL_H_
#define APPSOCKET_SOCKET_BUFFER_POOL_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "appsocket/socket_buffer.h"

namespace base {
class MessageLoop;
}

namespace net {

// Send budget of one descriptor.
inline constexpr uint32_t kMaxSocketSendBuffer = 367001;
// A loop thread holding this much queued data shares it out among its
// descriptors.
inline constexpr uint32_t kThreadSendBufferShareLimit = 5242880;
// Beyond this a loop thread's queued data is logged as an error.
inline constexpr uint32_t kThreadSendBufferMaxLimit = 10485760;
// A ring holds at most this many nodes.
inline constexpr uint32_t kMaxRingNodes = 1023;
// Receive budget of one descriptor before the socket count shares it out.
inline constexpr uint32_t kMaxRecvBufferPerFd = 512000;
// Received bytes that one manager's sockets may hold together.
inline constexpr uint64_t kMaxTotalRecvBuffer = 104857600;

// A receiver that fetches from its stream into its receive buffer on its
// loop, and stops when the pool refuses.
class SocketRecvResumeIf {
 public:
  virtual ~SocketRecvResumeIf() = default;
  // On the receiver's loop: fetch again.
  virtual void ResumeFetch() = 0;
};

struct PausedReceiver {
  std::weak_ptr<SocketRecvResumeIf> receiver;
  base::MessageLoop* loop = nullptr;
  int32_t fd = 0;
};

class TolmSocketBufferPool {
 public:
  // Resume fetches run only while |owner| (the manager that holds the pool)
  // is alive.
  explicit TolmSocketBufferPool(std::weak_ptr<void> owner = {});
  ~TolmSocketBufferPool();
  TolmSocketBufferPool(const TolmSocketBufferPool&) = delete;
  TolmSocketBufferPool& operator=(const TolmSocketBufferPool&) = delete;

  uint32_t GetAvaliableWriteBufferSize(const SocketBufferStatus& status) const;
  // A node of at most |requested| bytes (all or nothing for a datagram), or
  // null when the descriptor has no budget.
  std::unique_ptr<SendBufferNode> AllocateSendBufferNode(const SocketBufferStatus& status,
                                                         uint32_t requested) const;
  void ReleaseSendBufferNode(std::unique_ptr<SendBufferNode> node) const;

  // On true |data_len| bytes are reserved. When the manager's total refuses
  // and the receiver's own buffer is empty, |paused| (if given) is kept and
  // resumed by the next ReleaseRecvBuffer.
  bool IsRecvBufferAvailable(int32_t fd, uint32_t ring_buffer_count, uint32_t ring_buffer_size,
                             uint32_t data_len, const PausedReceiver* paused = nullptr);
  // Bytes the application has read; posts one fetch for each paused receiver,
  // in pause order, and forgets them.
  void ReleaseRecvBuffer(uint64_t bytes);

  void AddSocket();
  void RemoveSocket();

  uint64_t total_recv_consumed_buffer() const { return total_recv_consumed_buffer_.load(); }
  uint32_t socket_count() const { return socket_count_.load(); }
  uint32_t max_recv_buffer_per_fd() const { return max_recv_buffer_per_fd_.load(); }
  size_t paused_receiver_count();

 private:
  void UpdateRecvBufferPerFd(uint32_t count);
  void PostResumes(std::vector<PausedReceiver> receivers);

  const std::weak_ptr<void> owner_;
  std::atomic<uint64_t> total_recv_consumed_buffer_{0};
  std::atomic<uint32_t> socket_count_{0};
  std::atomic<uint32_t> max_recv_buffer_per_fd_{kMaxRecvBufferPerFd};

  std::mutex paused_mutex_;
  std::vector<PausedReceiver> paused_;
};

}  // namespace net

#endif  // APPSOCKET_SOCKET_BUFFER_POOL_H_
