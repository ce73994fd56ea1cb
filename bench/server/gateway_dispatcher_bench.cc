// The gateway's intake road, in process on an in-memory low port served by
// the benchmark's own loop: datagrams per second through the endpoint and
// the dispatcher for time-wait packets and for packets of accepted
// connections, connections accepted per second (each removed again in the
// same run), and what a flood of spoofed first packets leaves behind.
// Nothing here asserts a speed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "base/logging.h"
#include "base/message_loop.h"
#include "engine/registered_parameters.h"
#include "epoll/ryl_epoll_proxy.h"
#include "quic/core/ip_address_number.h"
#include "server/memory_low_port.h"
#include "server/ryl_quic_server.h"
#include "server/ryl_quic_sever_end_point.h"
#include "transport/quic_engine.h"
#include "transport/ryl_quic_socket_system.h"

namespace {

base::MessageLoop* Loop() {
  static base::MessageLoop* loop = [] {
    base::SetMinLogLevel(base::LOG_FATAL);
    base::SetLogMessageHandler(
        [](int severity, const char*, int, size_t, const std::string&) {
          return severity < base::LOG_FATAL;
        });
    oxa::param::test_enable_statistic().set_value(0);
    return new base::MessageLoop();
  }();
  return loop;
}

// A versioned first packet's public header with a 6-byte packet number.
std::string Packet(uint64_t id, uint64_t pn) {
  std::string b(1, static_cast<char>(0x3D));
  b.append(reinterpret_cast<const char*>(&id), 8);
  b.append("Q025", 4);
  b.append(reinterpret_cast<const char*>(&pn), 6);
  b.append(40, '\0');
  return b;
}

// A server whose host query is never answered: it stays pending.
class SilentRelayServer : public net::RylQuicServer {
 public:
  using net::RylQuicServer::RylQuicServer;
  void StartHostQuery() override {}
};

struct Gateway {
  explicit Gateway(bool silent_relay)
      : system(net::RYL_FGW), port(Loop()), engine(&system, 1, &port), proxy(&engine) {
    engine.set_proxy(&proxy);
    endpoint = std::make_unique<net::RylQuicSeverEndPoint>(&engine);
    if (silent_relay) {
      endpoint->set_server_maker_for_test(
          [](net::RylQuicSeverEndPoint* e, int32_t fd,
             uint64_t id) -> std::unique_ptr<net::RylQuicServer> {
            return std::make_unique<SilentRelayServer>(e, fd, id);
          });
    }
    endpoint->createEndpoint(server_test::LoopbackAddress(4433));
    self = endpoint->GetListeningAddress();
  }
  void Feed(std::string* d) {
    endpoint->processSocketDataIn(1, self, server_test::LoopbackAddress(40000), &(*d)[0],
                                  static_cast<int32_t>(d->size()));
  }
  net::RylQuicSocketSystem system;
  server_test::MemoryLowPort port;
  net::QuicEngine engine;
  net::RylEpollProxy proxy;
  std::unique_ptr<net::RylQuicSeverEndPoint> endpoint;
  net::IPEndPoint self;
};

void BM_DispatcherTimeWait(benchmark::State& state) {
  Gateway g(false);
  const std::string packet = Packet(5001ULL << 32, 101);
  std::string d;
  for (auto _ : state) {
    d = packet;
    g.Feed(&d);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatcherTimeWait);

void BM_DispatcherKnownConnection(benchmark::State& state) {
  Gateway g(true);
  const std::string packet = Packet(5001ULL << 32, 1);
  std::string d = packet;
  g.Feed(&d);
  Loop()->RunUntilIdle();
  for (auto _ : state) {
    d = packet;
    g.Feed(&d);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DispatcherKnownConnection);

// Each accepted connection's host query closes it (the relay's answer is
// not built): accept, close and removal in one run.
void BM_DispatcherAccept(benchmark::State& state) {
  Gateway g(false);
  uint64_t id = 5001ULL << 32;
  std::string d;
  for (auto _ : state) {
    d = Packet(++id, 1);
    g.Feed(&d);
    Loop()->RunUntilIdle();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["active_after"] = g.endpoint->active_user_count();
}
BENCHMARK(BM_DispatcherAccept);

long ResidentKiB() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  long pages = 0;
  long resident = 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * 4;
}

void BM_FirstPacketFlood(benchmark::State& state) {
  for (auto _ : state) {
    const long before = ResidentKiB();
    Gateway g(true);
    uint64_t id = 5001ULL << 32;
    std::string d;
    for (int i = 0; i < 1000000; ++i) {
      d = Packet(++id, 1);
      g.Feed(&d);
      if (i % 4096 == 0) Loop()->RunUntilIdle();
    }
    Loop()->RunUntilIdle();
    state.counters["pending_servers"] = g.endpoint->pending_server_count();
    state.counters["remembered_ids"] =
        static_cast<double>(g.endpoint->remembered_id_count_for_test());
    state.counters["rss_growth_kib"] = static_cast<double>(ResidentKiB() - before);
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_FirstPacketFlood)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
