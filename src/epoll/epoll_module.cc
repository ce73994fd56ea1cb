/*
 * Forwards the engine's calls to the single EpollLoopThreadPool, its epoll loop or its epoll
 * server, adding a few argument checks and defaults. StartEpollModule has to run first, because it
 * creates the loop and the server that other functions here reach through the pool. Relay
 * descriptors enter and leave through UpdateEpollFd and renew their readiness reports through
 * ObserveEpollFd, while UDP descriptors use the create, bind, send and close functions.
 */
#include "epoll/epoll_module.h"

#include "base/logging.h"
#include "epoll/epoll_loop.h"
#include "epoll/epoll_loop_thread_pool.h"
#include "epoll/epoll_server.h"

namespace oxa {

net::EpollLoopThreadPool* GetEpollLoopThreadPool() { return net::EpollLoopThreadPool::GetInstance(); }

bool StartEpollModule(const EpollModuleSizes& sizes) {
  // The pool expects uplink, downlink, total, so b is passed before a; {0, 0, 2} yields two
  // general threads.
  net::EpollLoopThreadPool::GetInstance()->setMaxThreadNum(sizes.b, sizes.a, sizes.c);
  return true;
}

int32_t GetEpollLoopIndexByFd(int32_t fd) {
  // 0 stands for the default loop, which has no index among the protocol threads.
  CHECK(fd);
  return net::EpollLoopThreadPool::GetInstance()->GetThreadIndex(fd);
}

int32_t GetEpollLoopIndexByMessageLoop(base::MessageLoop* msgLoop) {
  CHECK(msgLoop);
  return net::EpollLoopThreadPool::GetInstance()->GetLoopIndex(msgLoop);
}

base::MessageLoop* GetEpollMessageLoop(int32_t fd) {
  return net::EpollLoopThreadPool::GetInstance()->getMessageLoop(fd < 0 ? 0 : fd);
}

base::MessageLoop* QuicThreadPoolGetMessageLoop(int32_t fd) { return GetEpollMessageLoop(fd); }

bool RegisterEpollCallback(int32_t tag, int32_t fd, void* context, bool /*is_relay*/,
                           net::SocketEventCallback callback) {
  return net::EpollLoopThreadPool::GetInstance()->GetEpollLoop()->register_callback(
      tag, fd, context, callback);
}

void UpdateEpollFd(bool add, int32_t fd, const net::IPEndPoint& address) {
  CHECK(net::EpollLoopThreadPool::GetInstance() && net::EpollLoopThreadPool::GetInstance()->GetEpollLoop());
  net::EpollLoop* loop = net::EpollLoopThreadPool::GetInstance()->GetEpollLoop();
  if (add) {
    loop->AddFdInLoop(fd, net::FD_TYPE_RELAY, address, nullptr);
  } else {
    // EpollFdInfo carries the callback, so it is unregistered while the record still exists.
    loop->unregister_callback(fd);
    loop->RemoveFdInLoop(fd);
  }
}

void ObserveEpollFd(int32_t fd, bool read, bool write) {
  net::EpollLoopThreadPool* pool = net::EpollLoopThreadPool::GetInstance();
  // A descriptor whose pair is already gone is ignored, so a request that arrives after the close
  // has no effect. The server's table is keyed by the real socket number, hence the translation.
  int sock = pool->FindRealSystemSocket(fd);
  if (sock < 0) return;
  if (read) pool->GetEpollServer()->ObserveRead(sock);
  if (write) pool->GetEpollServer()->ObserveWrite(sock);
}

int32_t EpollBindAndListen(int32_t fd, const net::IPEndPoint& address, uint16_t* port,
                           net::EpollSocketLowPort* owner) {
  return net::EpollLoopThreadPool::GetInstance()->bind_and_Listen(fd, address, port, owner);
}

int32_t EpollCloseFd(int32_t fd) { return net::EpollLoopThreadPool::GetInstance()->close_fd(fd); }

int32_t EpollCreateFd() { return net::EpollLoopThreadPool::GetInstance()->create_fd(); }

int32_t EpollSendSocketData(const char* mode_text, int32_t fd, const char* data, int32_t length,
                            const net::IPEndPoint& local, const net::IPEndPoint& peer,
                            const net::WriteCompletionCallback* completion) {
  return net::EpollLoopThreadPool::GetInstance()->GetEpollLoop()->send_socket_data(
      mode_text, fd, data, length, local, peer, completion);
}

}  // namespace oxa
