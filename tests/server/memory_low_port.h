// An in-memory SocketLowPort for driving a gateway endpoint without
// sockets: every descriptor is served by one given loop, binds always
// succeed, sends are dropped.
#ifndef TESTS_SERVER_MEMORY_LOW_PORT_H_
#define TESTS_SERVER_MEMORY_LOW_PORT_H_

#include <cstdint>

#include "epoll/socket_low_port.h"
#include "quic/core/ip_address_number.h"
#include "quic/core/ip_endpoint.h"

namespace server_test {

// Answers every socket call at once from a descriptor counter and one borrowed loop, which must
// outlive this object. Event callbacks are not kept and reads return 0, so no input arrives
// through this port.
class MemoryLowPort : public net::SocketLowPort {
 public:
  explicit MemoryLowPort(base::MessageLoop* loop) : loop_(loop) {}
  int32_t create_udp_socket(int32_t, int32_t direction) override {
    // All directions share the counter, so the low parts never repeat: a first uplink descriptor
    // is 0x40000000 + 100001, a first one of another direction is 100001.
    return (direction == net::kDirectionUL ? 0x40000000 : 0) + ++next_fd_;
  }
  // A requested port is returned unchanged, even if already used. Port 0 gets one derived from the
  // newest descriptor, whichever is being bound: counter 100001 gives 30001.
  int32_t bind_and_listen(int32_t, net::IPEndPoint address, uint16_t* port) override {
    *port = address.port() != 0 ? address.port() : static_cast<uint16_t>(30000 + next_fd_ % 1000);
    return 0;
  }
  void bind_fd_ConnectionID(int32_t, uint64_t, net::IPEndPoint*) override {}
  int32_t send_socket_data(int32_t, int32_t, const char*, int32_t length, const net::IPEndPoint*,
                           const net::IPEndPoint*, const net::WriteCompletionCallback*) override {
    // Reports a complete write; the completion callback is never run.
    return length;
  }
  void register_event_callback(int32_t, void*, bool, net::SocketEventCallback) override {}
  int32_t read_socket_data(int32_t, char*, int32_t*, net::IPEndPoint*) override { return 0; }
  int32_t close_socket(int32_t) override { return 0; }
  base::MessageLoop* get_runtime_loop(int32_t) override { return loop_; }
  virtual ~MemoryLowPort() = default;

 private:
  base::MessageLoop* loop_;
  int32_t next_fd_ = 100000;
};

inline net::IPEndPoint LoopbackAddress(uint16_t port) {
  net::IPAddressNumber address;
  net::ParseIPLiteralToNumber("127.0.0.1", &address);
  return net::IPEndPoint(address, port);
}

}  // namespace server_test

#endif  // TESTS_SERVER_MEMORY_LOW_PORT_H_
