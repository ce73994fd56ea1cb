// The relay send road: producer threads → their send slots → the relay
// control thread → the socket → the test peer in sink mode, beside a raw
// baseline that writes the same messages to the same sink from one thread.
// The receive road: the peer floods stream indications for one bound host →
// the reassembler → the host table → the host's protocol thread → merged
// writes to a counting server double, beside a raw socket reading the same
// flood.
// The loop road: producers send stream indications to a second host that the
// gateway registered on the same link; the peer hands them back and the
// delivery writes them to that host's server double.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/uio.h>

#include <algorithm>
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
#include "server/ryl_quic_relay_event_handle.h"
#include "server/ryl_quic_server_primary_if.h"
#include "server/ryl_relay_ctrl.h"
#include "transport/ryl_quic_socket_system.h"

namespace {

// Messages each producer queues per iteration, in one task.
constexpr size_t kBatch = 512;

// Counts what the relay's delivery writes; takes everything.
class CountingServer : public net::RylQuicServerPrimaryIf {
 public:
  explicit CountingServer(base::MessageLoop* loop) : loop_(loop) {}
  base::MessageLoop* GetMessageLoopByQuicFd() const override { return loop_; }
  int32_t writeData(uint64_t, int32_t, const struct iovec* pieces, int32_t) override {
    bytes.fetch_add(pieces[0].iov_len, std::memory_order_relaxed);
    writes.fetch_add(1, std::memory_order_relaxed);
    return static_cast<int32_t>(pieces[0].iov_len);
  }
  int32_t GetSockFd() const override { return 1; }
  int32_t SendProtocolMessage(std::unique_ptr<net::RelayResponseEvent>) override { return 0; }
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> writes{0};

 private:
  base::MessageLoop* loop_;
};

// The delivery's outside calls: none are made on the receive road.
class QuietOutlet : public net::RylQuicRelayEventHandle::Outlet {
 public:
  int32_t WorkMode() const override { return net::RYL_FGW; }
  const char* ModeName() const override { return " RYL_FGW "; }
  int32_t SendRequest(int32_t, const char*, size_t) override { return 0; }
  void DeleteHostAtRelay(uint64_t, uint32_t, int32_t) override {}
  void ForwardProtocolMessage(uint64_t, std::unique_ptr<net::RelayResponseEvent>) override {}
  void RemoveServerByHost(uint32_t, int32_t) override {}
};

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
    events = new net::RylQuicRelayEventHandle(std::make_unique<QuietOutlet>(), 22);
    ctrl->SetRelayEventHandle(events);
    if (ctrl->Connect() != 0) abort();
    // The peer's flood is all zeros: its target is host 0, bound on a
    // protocol thread of its own.
    protocol = new base::Thread("relay_bench_protocol");
    protocol->Start();
    server = new CountingServer(protocol->message_loop());
    base::WaitableEvent bound;
    protocol->message_loop()->PostTask(FROM_HERE, base::BindOnce([](Rig* r, base::WaitableEvent* e) {
      r->events->BindHostId_ConnectionID(1, 0, r->server);
      e->Signal();
    }, this, &bound));
    bound.Wait();
    base::WaitableEvent added;
    ctrl->GetCtrlThreadMain()->PostTask(FROM_HERE, base::BindOnce([](Rig* r, base::WaitableEvent* e) {
      r->ctrl->AddHost(0);
      e->Signal();
    }, this, &added));
    added.Wait();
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
  net::RylQuicRelayEventHandle* events;
  base::Thread* protocol;
  CountingServer* server;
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

// Stream indications per iteration, in one peer command.
constexpr uint32_t kFlood = 2000;

void BM_RelayReceive(benchmark::State& state) {
  Rig& rig = GetRig();
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  // Link 1: the gateway's, which connected first.
  const std::string flood =
      "flood 6 " + std::to_string(kFlood) + " " + std::to_string(size + 8) + " 1";
  const uint64_t writes_before = rig.server->writes.load();
  for (auto _ : state) {
    const uint64_t target = rig.server->bytes.load() + uint64_t{kFlood} * size;
    rig.peer->Command(flood);
    while (rig.server->bytes.load() < target) std::this_thread::yield();
  }
  const int64_t messages = state.iterations() * static_cast<int64_t>(kFlood);
  const uint64_t writes = rig.server->writes.load() - writes_before;
  state.SetItemsProcessed(messages);
  state.SetBytesProcessed(messages * static_cast<int64_t>(size));
  state.counters["avg_write"] = writes ? static_cast<double>(messages) * size / writes : 0;
  state.counters["msgs_per_write"] = writes ? static_cast<double>(messages) / writes : 0;
}
BENCHMARK(BM_RelayReceive)->Arg(100)->Arg(1200)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Baseline: the same flood's bytes written by a thread of its own to a plain
// loopback TCP socket and read whole by the benchmark thread.
void BM_RawTcpReceive(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(a);
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    abort();
  }
  int reader = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(reader, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) abort();
  int writer = accept(listener, nullptr, nullptr);
  close(listener);
  std::vector<uint8_t> data(size, 0);
  std::vector<uint8_t> burst;
  for (uint32_t i = 0; i < kFlood; ++i) {
    std::vector<uint8_t> m = net::BuildDataStreamInd(0, 0, data.data(), data.size());
    burst.insert(burst.end(), m.begin(), m.end());
  }
  std::vector<char> buffer(1 << 16);
  for (auto _ : state) {
    std::thread send_all([&] {
      size_t done = 0;
      while (done < burst.size()) {
        ssize_t n = send(writer, burst.data() + done, burst.size() - done, MSG_NOSIGNAL);
        if (n <= 0) abort();
        done += static_cast<size_t>(n);
      }
    });
    size_t left = burst.size();
    while (left > 0) {
      ssize_t n = recv(reader, buffer.data(), buffer.size(), 0);
      if (n <= 0) abort();
      left -= std::min<size_t>(left, static_cast<size_t>(n));
    }
    send_all.join();
  }
  close(reader);
  close(writer);
  const int64_t messages = state.iterations() * static_cast<int64_t>(kFlood);
  state.SetItemsProcessed(messages);
  state.SetBytesProcessed(messages * static_cast<int64_t>(size));
}
BENCHMARK(BM_RawTcpReceive)->Arg(100)->Arg(1200)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The host the loop road sends to, registered at the peer on the gateway's
// own link, and the host it claims to send from.
constexpr uint32_t kLoopTarget = 7;
constexpr uint32_t kLoopSource = 8;

// Binds, adds and registers kLoopTarget once; busy-waits (no sleep) for the
// peer's registration answer.
CountingServer* LoopTarget(Rig& rig) {
  static CountingServer* const server = [&rig] {
    auto* s = new CountingServer(rig.protocol->message_loop());
    base::WaitableEvent bound;
    rig.protocol->message_loop()->PostTask(
        FROM_HERE, base::BindOnce([](Rig* r, CountingServer* c, base::WaitableEvent* e) {
          r->events->BindHostId_ConnectionID(2, kLoopTarget, c);
          e->Signal();
        }, &rig, s, &bound));
    bound.Wait();
    rig.ctrl->GetCtrlThreadMain()->PostTask(FROM_HERE, base::BindOnce([](Rig* r) {
      r->ctrl->AddHost(kLoopTarget).status = net::kRelayHostRequested;
      r->ctrl->SendRelayRegistrationRequest(kLoopTarget);
    }, &rig));
    for (;;) {
      auto hosts = rig.ctrl->hosts_for_test();
      auto it = hosts.find(kLoopTarget);
      if (it != hosts.end() && it->second.status == net::kRelayHostRegistered) break;
      std::this_thread::yield();
    }
    return s;
  }();
  return server;
}

void BM_RelayLoopback(benchmark::State& state) {
  Rig& rig = GetRig();
  const int threads = static_cast<int>(state.range(0));
  const size_t size = static_cast<size_t>(state.range(1));
  // The peer forwards only outside sink mode.
  rig.peer->Command("sink off");
  CountingServer* target = LoopTarget(rig);
  std::vector<uint8_t> data(size, 0x3C);
  const uint64_t writes_before = target->writes.load();
  for (auto _ : state) {
    const uint64_t goal = target->bytes.load() + static_cast<uint64_t>(threads) * kBatch * size;
    for (int t = 0; t < threads; ++t) {
      rig.producers[t]->message_loop()->PostTask(
          FROM_HERE, base::BindOnce([](net::RylRelayCtrl* ctrl, const std::vector<uint8_t>* d) {
            for (size_t i = 0; i < kBatch; ++i)
              ctrl->SendData(net::RelayDataKind::kStream, kLoopSource, kLoopTarget, d->data(),
                             d->size());
          }, rig.ctrl, &data));
    }
    while (target->bytes.load() < goal) std::this_thread::yield();
  }
  rig.peer->Command("sink on");
  const int64_t messages = state.iterations() * threads * static_cast<int64_t>(kBatch);
  const uint64_t writes = target->writes.load() - writes_before;
  state.SetItemsProcessed(messages);
  state.SetBytesProcessed(messages * static_cast<int64_t>(size));
  state.counters["avg_write"] = writes ? static_cast<double>(messages) * size / writes : 0;
}
BENCHMARK(BM_RelayLoopback)
    ->ArgsProduct({{1, 4}, {100, 1200}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
