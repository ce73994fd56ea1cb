// SocketLowPort: what a QUIC endpoint's socket layer offers (descriptors,
// binds, queued receives, sends). Descriptors decide the loop thread that
// serves them; see EpollLoopThreadPool::GetThreadIndex.
#ifndef EPOLL_SOCKET_LOW_PORT_H_
#define EPOLL_SOCKET_LOW_PORT_H_

#include <cstdint>

#include "base/callback.h"
#include "quic/core/ip_endpoint.h"

namespace base {
class MessageLoop;
}

namespace net {

// Event bits of a SocketEventCallback.
inline constexpr int32_t kSocketEventData = 1;      // datagrams queued on this thread
inline constexpr int32_t kSocketEventCanWrite = 2;  // writable again after a -1 send
inline constexpr int32_t kSocketEventError = 4;

using SocketEventCallback = void (*)(int32_t fd, IPEndPoint local, int32_t events, void* owner);
// A packet writer's completion: 1 when it may write again.
using WriteCompletionCallback = base::RepeatingCallback<void(int32_t)>;

// Directions of create_udp_socket.
inline constexpr int32_t kDirectionDUL = 1;
inline constexpr int32_t kDirectionDL = 2;
inline constexpr int32_t kDirectionUL = 3;

class SocketLowPort {
 public:
  // 0 when no descriptor could be made.
  virtual int32_t create_udp_socket(int32_t endpoint_index, int32_t direction) = 0;
  // 0, or -1; |port| out: the port in use.
  virtual int32_t bind_and_listen(int32_t fd, IPEndPoint address, uint16_t* port) = 0;
  virtual void bind_fd_ConnectionID(int32_t fd, uint64_t connection_id, IPEndPoint* self) = 0;
  // The length when sent; -1 when refused for now (a can-write event
  // follows); another negative value is an error.
  virtual int32_t send_socket_data(int32_t fd, int32_t send_class, const char* data,
                                   int32_t length, const IPEndPoint* self,
                                   const IPEndPoint* peer,
                                   const WriteCompletionCallback* completion) = 0;
  virtual void register_event_callback(int32_t fd, void* owner, bool is_relay,
                                       SocketEventCallback callback) = 0;
  // On the descriptor's loop: one datagram's length, or 0 when none is queued.
  // |buffer| holds at least kUdpPacketBufferSize (2904) bytes: no low port
  // queues a longer datagram.
  virtual int32_t read_socket_data(int32_t fd, char* buffer, int32_t* length,
                                   IPEndPoint* from) = 0;
  // 0 when known and now closed, -1 when unknown.
  virtual int32_t close_socket(int32_t fd) = 0;
  virtual base::MessageLoop* get_runtime_loop(int32_t fd) = 0;

 protected:
  ~SocketLowPort() {}
};

}  // namespace net

#endif  // EPOLL_SOCKET_LOW_PORT_H_
