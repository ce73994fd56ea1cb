// RylEpollProxy: between the QUIC endpoints and a SocketLowPort. It binds
// the endpoints' descriptors, keeps on every loop thread which user owns
// which descriptor, drains the low port's queue into the user and turns
// can-write events into the packet writer's completion callback.
#ifndef EPOLL_RYL_EPOLL_PROXY_H_
#define EPOLL_RYL_EPOLL_PROXY_H_

#include <cstdint>
#include <unordered_map>

#include "epoll/socket_low_port.h"
#include "quic/core/ip_endpoint.h"

namespace net {

class QuicEngine;

// Marks a RylEpollProxy that travels as an untyped owner pointer.
inline constexpr int32_t epoll_proxy_magic = 0xABCD;

class SocketDataInHandler {
 public:
  // |data| is the proxy's own buffer: the user may change it and copies
  // what it keeps. False stops the drain until the next data event.
  virtual bool processSocketDataIn(int32_t fd, IPEndPoint self, IPEndPoint peer, char* data,
                                   int32_t length) = 0;
  virtual ~SocketDataInHandler() {}
};

struct EpollProxyUser {
  int32_t fd = 0;
  SocketDataInHandler* user = nullptr;
  IPEndPoint local;
};

struct EpollProxyWriter {
  int32_t fd = 0;
  IPEndPoint local;
  IPEndPoint peer;
  WriteCompletionCallback callback;
};

class RylEpollProxy {
 public:
  explicit RylEpollProxy(QuicEngine* engine);
  virtual ~RylEpollProxy();
  RylEpollProxy(const RylEpollProxy&) = delete;
  RylEpollProxy& operator=(const RylEpollProxy&) = delete;

  int32_t CreateUdpSocket(int32_t endpoint_index, int32_t direction);
  // 0, or -1 when the bind failed (no user is then registered).
  int32_t bindLocalAddr(int32_t fd, SocketDataInHandler* user, const IPEndPoint& local,
                        uint16_t* port);
  void CloseEndpoint(int32_t fd);
  // Stops delivery to the user on the calling thread only.
  void DisabledUdpEvent(int32_t fd);
  // Forgets the calling thread's writer of |fd|, so that the next udpSend
  // records the new connection's callback.
  void ResetUdpEvent(int32_t fd);
  // |packet_flag|: the packet record's flag field, null for none; not zero
  // makes send class 2.
  int32_t udpSend(int32_t fd, const char* data, int32_t length, const IPEndPoint& local,
                  const IPEndPoint& peer, const WriteCompletionCallback& callback,
                  const int32_t* packet_flag);

  static void epoll_event_cb(int32_t fd, IPEndPoint local, int32_t events, void* owner);
  void AddUserInThread(const EpollProxyUser& user);
  void RemoveUserInThread(int32_t fd);
  bool processUdpDataIn(int32_t fd, const IPEndPoint& local);
  bool UdpCanWrite(int32_t fd, const IPEndPoint& local);

  static const char* DirectionName(int32_t direction);
  int32_t magic() const { return tag_.epoll_proxy_magic_; }
  // Test view of the calling thread's tables.
  bool HasUserInThreadForTest(int32_t fd);
  bool HasWriterInThreadForTest(int32_t fd);

  // What travels as the untyped owner of the proxy's events: the magic in a
  // plain record, so that checking an owner reads no object through a type
  // it may not have.
  struct OwnerTag {
    int32_t epoll_proxy_magic_;
    RylEpollProxy* proxy;
  };
  void* owner_tag() { return &tag_; }

 private:
  struct EpollTlsInfo {
    std::unordered_map<int32_t, EpollProxyUser> socket_data_map_;
    std::unordered_map<int32_t, EpollProxyWriter> write_callback_map_;
  };
  EpollTlsInfo* GetTlsInfo();
  // The calling thread's tables of work mode |mode|.
  static EpollTlsInfo* TlsInfoOfMode(int32_t mode);
  // What CloseEndpoint leaves for the other loops: it reads no proxy, which
  // may be gone (its engine released on a restart) when the task runs.
  static void RemoveUserOfModeInThread(int32_t mode, int32_t fd);
  int32_t WorkMode() const;
  SocketLowPort* low_port() const;
  const char* ModeName() const;
  int32_t layer() const;

  OwnerTag tag_;
  QuicEngine* engine_;
};

}  // namespace net

#endif  // EPOLL_RYL_EPOLL_PROXY_H_
