// The relay send road: producer threads → their send slots → the relay
// control thread → the socket → the test peer in sink mode, beside a raw
// baseline that writes the same messages to the same sink from one thread.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/bind.h"
#include "base/message_loop.h"
#include "base/thread.h"
#include "base/waitable_event.h"
#include "engine/module_thread_manager.h"
#include "epoll/epoll_module.h"
#include "relay_peer.h"
#include "server/gateway_relay_config.h"
#include "server/relay_message.h"
#include "server/ryl_relay_ctrl.h"
#include "transport/ryl_quic_socket_system.h"

namespace {

// Messages each producer queues per iteration, in one task.
constexpr size_t kBatch = 512;

// One gateway link to one sink for the whole process; never torn down.
struct Rig {
  Rig() {
    oxa::StartModuleThreads();
    oxa::StartEpollModule(oxa::EpollModuleSizes{0, 0, 2});
    peer = new relay_peer::RelayPeer(relay_peer::Options{}, nullptr);
    std::string error;
    if (!peer->Listen(&error)) abort();
    peer->Command("sink on");
    peer_thread = new std::thread([p = peer] { p->Run(); });
    net::SetGatewayRelayConfig(
        net::GatewayRelayConfig{"127.0.0.1", 1, static_cast<int32_t>(peer->port()) - 20000});
    system = new net::RylQuicSocketSystem(net::RYL_FGW);
    ctrl = new net::RylRelayCtrl(system);
    if (ctrl->Connect() != 0) abort();
    for (int i = 0; i < 20; ++i) {
      auto* t = new base::Thread("relay_bench_" + std::to_string(i));
      t->Start();
      producers.push_back(t);
    }
  }
  // Busy-waits (no sleep) until the sink holds |messages|.
  void WaitForSink(uint64_t messages) {
    while (peer->sink_messages() < messages) std::this_thread::yield();
  }
  relay_peer::RelayPeer* peer;
  std::thread* peer_thread;
  net::RylQuicSocketSystem* system;
  net::RylRelayCtrl* ctrl;
  std::vector<base::Thread*> producers;
};

Rig& GetRig() {
  static Rig* const rig = new Rig;
  return *rig;
}

void BM_RelaySend(benchmark::State& state) {
  Rig& rig = GetRig();
  const int threads = static_cast<int>(state.range(0));
  const size_t size = static_cast<size_t>(state.range(1));
  std::vector<uint8_t> data(size, 0x5A);
  // The sink counts the gateway's own registration messages too.
  rig.WaitForSink(rig.peer->sink_messages());
  for (auto _ : state) {
    uint64_t target = rig.peer->sink_messages() + static_cast<uint64_t>(threads) * kBatch;
    for (int t = 0; t < threads; ++t) {
      rig.producers[t]->message_loop()->PostTask(
          FROM_HERE, base::BindOnce([](net::RylRelayCtrl* ctrl, const std::vector<uint8_t>* d,
                                       uint32_t source) {
            for (size_t i = 0; i < kBatch; ++i)
              ctrl->SendData(net::RelayDataKind::kStream, source, 9, d->data(), d->size());
          }, rig.ctrl, &data, static_cast<uint32_t>(100 + t)));
    }
    rig.WaitForSink(target);
  }
  const int64_t messages = state.iterations() * threads * static_cast<int64_t>(kBatch);
  state.SetItemsProcessed(messages);
  state.SetBytesProcessed(messages * static_cast<int64_t>(size + 12));
}
BENCHMARK(BM_RelaySend)
    ->ArgsProduct({{1, 4, 20}, {100, 1200}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Baseline: the same messages, built the same way, written by one thread
// straight to a second link of the same sink.
void BM_RawTcpSend(benchmark::State& state) {
  Rig& rig = GetRig();
  const size_t size = static_cast<size_t>(state.range(0));
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(rig.peer->port());
  if (connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) abort();
  int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  std::vector<uint8_t> data(size, 0x5A);
  for (auto _ : state) {
    uint64_t target = rig.peer->sink_messages() + kBatch;
    for (size_t i = 0; i < kBatch; ++i) {
      std::vector<uint8_t> m = net::BuildDataStreamInd(5, 9, data.data(), data.size());
      size_t done = 0;
      while (done < m.size()) {
        ssize_t n = send(sock, m.data() + done, m.size() - done, MSG_NOSIGNAL);
        if (n <= 0) abort();
        done += static_cast<size_t>(n);
      }
    }
    rig.WaitForSink(target);
  }
  close(sock);
  const int64_t messages = state.iterations() * static_cast<int64_t>(kBatch);
  state.SetItemsProcessed(messages);
  state.SetBytesProcessed(messages * static_cast<int64_t>(size + 12));
}
BENCHMARK(BM_RawTcpSend)->Arg(100)->Arg(1200)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
