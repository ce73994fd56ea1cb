// EpollLoopThreadPool: the transport's threads (protocol loops, the service
// loop "thread_service_", the receive thread "epoll_receive_thead") and the
// table between pool descriptors and real UDP sockets.
#ifndef EPOLL_EPOLL_LOOP_THREAD_POOL_H_
#define EPOLL_EPOLL_LOOP_THREAD_POOL_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <vector>

#include <boost/bimap.hpp>

#include "base/thread.h"
#include "quic/core/ip_endpoint.h"

namespace net {

class EpollLoop;
class EpollServer;
class EpollSocketLowPort;

inline constexpr size_t kProtocolThreadStackSize = 0x40000;
inline constexpr size_t kServiceThreadStackSize = 0x20000;
inline constexpr int kSocketBufferSize = 0x200000;

class EpollLoopThreadPool {
 public:
  // Created on first call with its receive thread; never destroyed (it owns
  // running threads).
  static EpollLoopThreadPool* GetInstance();
  virtual ~EpollLoopThreadPool();

  // Once, before any other use.
  void setMaxThreadNum(int32_t ul, int32_t dl, int32_t total);
  EpollLoop* GetEpollLoop() const { return epoll_loop_; }
  EpollServer* GetEpollServer() const { return epoll_server_; }
  base::MessageLoop* getMessageLoop(int32_t fd);
  int32_t GetThreadIndex(int32_t fd);
  int32_t GetLoopIndex(base::MessageLoop* loop);
  std::vector<base::MessageLoop*> getMessageLoops() const { return msg_pool_; }
  base::MessageLoop* default_loop() const { return default_loop_; }
  base::MessageLoop* receive_loop() const { return receive_thread_.message_loop(); }

  // A new unbound socket's descriptor, or -1 when none could be made.
  int32_t create_fd();
  int32_t bind_and_Listen(int32_t fd, const IPEndPoint& address, uint16_t* port,
                          EpollSocketLowPort* owner);
  int CreateSocket(int32_t fd, const IPEndPoint& address, uint16_t* port);
  // The epoll loop's result; -1 for a descriptor without a pair.
  int32_t close_fd(int32_t fd);
  int GetRealSystemSocket(int32_t fd);
  // -1 when |fd| has no pair (callers on the send path treat it as a failure).
  int FindRealSystemSocket(int32_t fd);
  int32_t GetMappedSystemSocket(int sock);
  // Pairs a socket made outside the pool (the relay's TCP socket) with a new
  // pool descriptor, so the loop can record and poll it. Undo it with
  // ClearSystemSocketMapping before the socket is closed.
  int32_t AddExternalSocket(int sock);
  void ClearSystemSocketMapping(int32_t fd);

  int32_t thread_num_max() const { return thread_num_max_; }
  int32_t thread_num_bit_mask() const { return thread_num_bit_mask_; }
  const std::vector<std::unique_ptr<base::Thread>>& threads() const { return threads_; }
  base::Thread* service_thread() const { return service_thread_.get(); }
  base::Thread* receive_thread() { return &receive_thread_; }

 private:
  EpollLoopThreadPool();
  void AddThreads(const char* stem, int32_t count);
  bool EraseMapping(int32_t fd);

  using SocketMap = boost::bimap<int32_t, int>;

  int32_t thread_num_max_ = 0;
  int32_t dl_num_ = 0;
  int32_t ul_num_ = 0;
  int32_t thread_num_bit_mask_ = 0;
  EpollLoop* epoll_loop_ = nullptr;
  EpollServer* epoll_server_ = nullptr;
  std::vector<std::unique_ptr<base::Thread>> threads_;
  std::vector<base::MessageLoop*> msg_pool_;
  std::unique_ptr<base::Thread> service_thread_;
  base::MessageLoop* default_loop_ = nullptr;
  std::shared_mutex map_lock_;
  SocketMap windows_socket_map_;
  std::atomic<bool> empty_group_logged_{false};
  base::Thread receive_thread_;
};

}  // namespace net

#endif  // EPOLL_EPOLL_LOOP_THREAD_POOL_H_
