// The engine's entry points into the loop pool: thin forwarders to
// net::EpollLoopThreadPool and its epoll loop.
#ifndef EPOLL_EPOLL_MODULE_H_
#define EPOLL_EPOLL_MODULE_H_

#include <cstdint>

#include "epoll/socket_low_port.h"
#include "quic/core/ip_endpoint.h"

namespace base {
class MessageLoop;
}

namespace net {
class EpollLoopThreadPool;
class EpollSocketLowPort;
}  // namespace net

namespace oxa {

// {a, b, c} sizes the pool as (uplink b, downlink a, total c); InitEngine
// passes {0, 0, 2}.
struct EpollModuleSizes {
  int32_t a;
  int32_t b;
  int32_t c;
};

net::EpollLoopThreadPool* GetEpollLoopThreadPool();
bool StartEpollModule(const EpollModuleSizes& sizes);
int32_t GetEpollLoopIndexByFd(int32_t fd);
// -1 for a loop that is not a protocol loop.
int32_t GetEpollLoopIndexByMessageLoop(base::MessageLoop* msgLoop);
// A negative descriptor counts as 0 (the default loop).
base::MessageLoop* GetEpollMessageLoop(int32_t fd);
base::MessageLoop* QuicThreadPoolGetMessageLoop(int32_t fd);
bool RegisterEpollCallback(int32_t tag, int32_t fd, void* context, bool is_relay,
                           net::SocketEventCallback callback);
void UpdateEpollFd(bool add, int32_t fd, const net::IPEndPoint& address);
// Readiness is one-shot: each report drops the interest it reported. The
// owner of a relay descriptor asks again for reading after every receive
// batch and for writing when a send would block.
void ObserveEpollFd(int32_t fd, bool read, bool write);
int32_t EpollBindAndListen(int32_t fd, const net::IPEndPoint& address, uint16_t* port,
                           net::EpollSocketLowPort* owner);
int32_t EpollCloseFd(int32_t fd);
int32_t EpollCreateFd();
int32_t EpollSendSocketData(const char* mode_text, int32_t fd, const char* data, int32_t length,
                            const net::IPEndPoint& local, const net::IPEndPoint& peer,
                            const net::WriteCompletionCallback* completion);

}  // namespace oxa

#endif  // EPOLL_EPOLL_MODULE_H_
