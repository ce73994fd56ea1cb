// The gateway's intake road, in process on an in-memory low port served by
// the benchmark's own loop: datagrams per second through the endpoint and
// the dispatcher for time-wait packets and for packets of accepted
// connections, connections accepted per second (each removed again in the
// same run), and what a flood of spoofed first packets leaves behind; then
// over loopback UDP through the receive thread with a sendmmsg sender.
// Nothing here asserts a speed.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/message_loop.h"
#include "engine/registered_parameters.h"
#include "epoll/epoll_module.h"
#include "epoll/epoll_socket_low_port.h"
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

// ---- Over loopback: the real socket, the receive thread and the loops ----

// A front gateway listening on 127.0.0.1; its host queries close every
// connection (as an unknown host's answer would), so accepted connections
// are removed again. Never destroyed: loop threads keep using it.
struct LoopbackGateway {
  LoopbackGateway() : system(net::RYL_FGW), engine(&system, 1, &port), proxy(&engine) {
    port.set_quic_engine(&engine);
    engine.set_proxy(&proxy);
    endpoint = new net::RylQuicSeverEndPoint(&engine);
    endpoint->createEndpoint(server_test::LoopbackAddress(0));
    sockaddr_in to{};
    socklen_t length = sizeof(to);
    endpoint->GetListeningAddress().ToSockAddr(reinterpret_cast<sockaddr*>(&to), &length);
    address = to;
    sender = socket(AF_INET, SOCK_DGRAM, 0);
  }
  net::RylQuicSocketSystem system;
  net::EpollSocketLowPort port;
  net::QuicEngine engine;
  net::RylEpollProxy proxy;
  net::RylQuicSeverEndPoint* endpoint;
  sockaddr_in address;
  int sender;
};

LoopbackGateway* Loopback() {
  static LoopbackGateway* g = [] {
    Loop();
    oxa::StartEpollModule(oxa::EpollModuleSizes{0, 0, 2});
    return new LoopbackGateway();
  }();
  return g;
}

// Sends |count| datagrams with sendmmsg, then waits (spinning, with a
// deadline) until the endpoint took them; returns how many it took.
uint64_t SendBatch(LoopbackGateway* g, const std::vector<std::string>& datagrams) {
  const uint64_t before = g->endpoint->datagrams_in();
  std::vector<mmsghdr> messages(datagrams.size());
  std::vector<iovec> pieces(datagrams.size());
  for (size_t i = 0; i < datagrams.size(); ++i) {
    pieces[i] = {const_cast<char*>(datagrams[i].data()), datagrams[i].size()};
    messages[i] = {};
    messages[i].msg_hdr.msg_name = &g->address;
    messages[i].msg_hdr.msg_namelen = sizeof(g->address);
    messages[i].msg_hdr.msg_iov = &pieces[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  size_t sent = 0;
  while (sent < messages.size()) {
    const int n =
        sendmmsg(g->sender, &messages[sent], static_cast<unsigned>(messages.size() - sent), 0);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (g->endpoint->datagrams_in() - before < sent &&
         std::chrono::steady_clock::now() < deadline) {
  }
  return g->endpoint->datagrams_in() - before;
}

void BM_LoopbackAccept(benchmark::State& state) {
  LoopbackGateway* g = Loopback();
  static uint64_t id = 6001ULL << 32;
  uint64_t taken = 0;
  const uint64_t accepted_before = g->endpoint->total_user_count();
  for (auto _ : state) {
    std::vector<std::string> batch;
    for (int i = 0; i < 64; ++i) batch.push_back(Packet(++id, 1));
    taken += SendBatch(g, batch);
  }
  state.counters["accepted_per_second"] = benchmark::Counter(
      static_cast<double>(g->endpoint->total_user_count() - accepted_before),
      benchmark::Counter::kIsRate);
  state.counters["taken_per_second"] =
      benchmark::Counter(static_cast<double>(taken), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoopbackAccept)->UseRealTime();

void BM_LoopbackTimeWait(benchmark::State& state) {
  LoopbackGateway* g = Loopback();
  uint64_t taken = 0;
  const std::vector<std::string> batch(64, Packet(7001ULL << 32, 101));
  for (auto _ : state) taken += SendBatch(g, batch);
  state.counters["taken_per_second"] =
      benchmark::Counter(static_cast<double>(taken), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoopbackTimeWait)->UseRealTime();

}  // namespace
