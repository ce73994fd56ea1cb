// Fuzz target over the gateway's intake road: datagrams handed to a
// listening server endpoint, through its checks, the dispatcher and, for a
// first packet, a new server's first-packet path (on layer two the hop
// check, the QUIC connection and the packet).
//
//   byte 0: 0 front gateway, 1 back gateway (layer one), 2 layer two (any
//           other value: its remainder by 3)
//   then datagrams, each a 2-byte little-endian length and its bytes
//
// A fresh engine, low port and endpoint serve each input on the fuzzer's
// own thread, whose loop runs until idle after every datagram; the low port
// is an in-memory one that sends nowhere.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "base/message_loop.h"
#include "engine/registered_parameters.h"
#include "epoll/ryl_epoll_proxy.h"
#include "epoll/socket_low_port.h"
#include "quic/core/ip_address_number.h"
#include "quiet_logging.h"
#include "server/memory_low_port.h"
#include "server/ryl_quic_sever_end_point.h"
#include "transport/quic_engine.h"
#include "transport/ryl_quic_socket_system.h"

namespace {

base::MessageLoop* FuzzLoop() {
  static base::MessageLoop* loop = [] {
    oxa_fuzz::QuietLogging();
    // The endpoints made here are destroyed again: keep them out of the
    // statistics registry.
    oxa::param::test_enable_statistic().set_value(0);
    return new base::MessageLoop();
  }();
  return loop;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::MessageLoop* loop = FuzzLoop();
  if (size == 0) return 0;
  const int pick = data[0] % 3;
  const int32_t mode = pick == 0 ? net::RYL_FGW : pick == 1 ? net::RYL_BGW : net::APP_MODE;
  const int32_t layer = pick == 2 ? 2 : 1;
  {
    net::RylQuicSocketSystem system(mode);
    server_test::MemoryLowPort port(loop);
    net::QuicEngine engine(&system, layer, &port);
    net::RylEpollProxy proxy(&engine);
    engine.set_proxy(&proxy);
    auto endpoint = std::make_unique<net::RylQuicSeverEndPoint>(&engine);
    endpoint->createEndpoint(server_test::LoopbackAddress(4433));
    const net::IPEndPoint self = endpoint->GetListeningAddress();
    size_t at = 1;
    while (at + 2 <= size) {
      const size_t length = data[at] | (static_cast<size_t>(data[at + 1]) << 8);
      at += 2;
      const size_t n = length < size - at ? length : size - at;
      std::string datagram(reinterpret_cast<const char*>(data + at), n);
      at += n;
      endpoint->processSocketDataIn(1, self, server_test::LoopbackAddress(40000),
                                    datagram.empty() ? nullptr : &datagram[0],
                                    static_cast<int32_t>(datagram.size()));
      loop->RunUntilIdle();
    }
    endpoint.reset();
    loop->RunUntilIdle();
  }
  return 0;
}
