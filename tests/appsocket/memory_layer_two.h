// Two socket managers joined by an in-memory layer two at the stream-driver
// seam: the device's ("UE_CLIENT", host kDeviceHost) and the application
// server's ("APP_SERVER", host kServerHost), each on its own protocol loop,
// over one layer-two connection. What a socket's stream takes reaches the
// far end's stream of the same id on the far loop, a connect request
// reaches the far manager's request intake, and a closed stream reaches the
// far end as a closed stream. Nothing is lost and every byte is taken at
// once (no flow control), so what it measures is the sockets' own cost.
// Stream sockets only: datagram records are not cut apart.
//
// The sockets are driven through the tolm_* calls of |agent|, which must be
// the registered agent, with the real socket maker installed.
#ifndef TESTS_APPSOCKET_MEMORY_LAYER_TWO_H_
#define TESTS_APPSOCKET_MEMORY_LAYER_TWO_H_

#include <cstdint>
#include <memory>
#include <utility>

#include "socket_test_doubles.h"

namespace base {
class MessageLoop;
}

namespace net {

class TolmSocketAgent;

namespace socket_test {

class MemoryLayerTwo {
 public:
  // Needs the loop pool with at least two protocol loops
  // (epoll_test::SizePool(0, 0, 2)); registers both managers with |agent|.
  explicit MemoryLayerTwo(TolmSocketAgent* agent);
  ~MemoryLayerTwo();
  MemoryLayerTwo(const MemoryLayerTwo&) = delete;
  MemoryLayerTwo& operator=(const MemoryLayerTwo&) = delete;

  // Runs both loops until every hand-over already under way is done.
  void Settle();

  // A stream socket bound to the device's host (any port); -1 on failure.
  int DeviceSocket();
  // A far stream socket listening on the server's |port|; -1 on failure.
  int FarListener(uint16_t port);
  // A device socket connected to the far |listener| on |port| and the far
  // end accepted for it: {device end, far end}; -1 in either on failure.
  std::pair<int, int> Pair(int listener, uint16_t port);

 private:
  class End;

  std::unique_ptr<End> device_;
  std::unique_ptr<End> far_;
  FakeConnections device_connections_;
  FakeConnections far_connections_;
  std::shared_ptr<TolmSocketManager> device_manager_;
  std::shared_ptr<TolmSocketManager> far_manager_;
};

}  // namespace socket_test
}  // namespace net

#endif  // TESTS_APPSOCKET_MEMORY_LAYER_TWO_H_
