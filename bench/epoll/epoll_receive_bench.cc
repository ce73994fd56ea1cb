// Datagrams per second from a loopback socket to their owner through the
// receive thread, the epoll loop, the low port and the proxy; and the
// wake-up latency of a task posted to the receive thread while it polls.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "base/bind.h"
#include "base/logging.h"
#include "epoll/epoll_loop_thread_pool.h"
#include "epoll/epoll_module.h"
#include "epoll/epoll_server.h"
#include "epoll/epoll_socket_low_port.h"
#include "epoll/ryl_epoll_proxy.h"
#include "transport/quic_engine.h"
#include "transport/ryl_quic_socket_system.h"

namespace {

// Counts the datagrams the proxy hands to their owner. The count is never reset, so a caller takes
// a starting value and works with differences; the mutex guards it between the delivering thread
// and the waiting benchmark.
class CountingUser : public net::SocketDataInHandler {
 public:
  bool processSocketDataIn(int32_t, net::IPEndPoint, net::IPEndPoint, char*, int32_t) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++count_;
    cv_.notify_all();
    return true;
  }
  // Waits until |total| arrived or nothing came for 200 ms.
  int64_t WaitFor(int64_t total) {
    std::unique_lock<std::mutex> lock(mu_);
    // A total of 0 skips the loop and returns the present count at once, which is how a run reads
    // its starting value.
    while (count_ < total) {
      int64_t before = count_;
      // The 200 ms window starts afresh whenever the count moved during the last one. If 1990 of
      // 2000 arrive, the wait goes on until one whole window brings nothing, then returns 1990.
      cv_.wait_for(lock, std::chrono::milliseconds(200), [&] { return count_ >= total; });
      if (count_ == before) break;
    }
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

struct Setup {
  // The engine needs the port's address and the port needs the engine's, so the port gets its half
  // through set_quic_engine once both exist.
  Setup() : system(net::UE_MODE), engine(&system, 1, &port), proxy(&engine) {
    base::SetMinLogLevel(2);  // keep the per-datagram lines out of the figures
    oxa::StartEpollModule(oxa::EpollModuleSizes{0, 0, 2});
    port.set_quic_engine(&engine);
    fd = proxy.CreateUdpSocket(0, net::kDirectionDUL);
    // Port 0 lets the system pick a free port; bound_port receives it in host order for the
    // sender's address below.
    proxy.bindLocalAddr(fd, &user, net::IPEndPoint(net::IPAddressNumber{127, 0, 0, 1}, 0),
                        &bound_port);
    sender = socket(AF_INET, SOCK_DGRAM, 0);
    to.sin_family = AF_INET;
    to.sin_port = htons(bound_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  net::RylQuicSocketSystem system;
  net::EpollSocketLowPort port;
  net::QuicEngine engine;
  net::RylEpollProxy proxy;
  CountingUser user;
  int32_t fd = 0;
  uint16_t bound_port = 0;
  int sender = -1;
  sockaddr_in to{};
};

Setup* GetSetup() {
  static Setup* setup = new Setup;  // pool threads use it until exit
  return setup;
}

void BM_DatagramsToOwner(benchmark::State& state) {
  Setup* s = GetSetup();
  const int ids = static_cast<int>(state.range(0));
  constexpr int kBatch = 2000;
  std::string datagram(1200, 'x');
  int64_t sent = 0, received_before = s->user.WaitFor(0), received = received_before;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      uint64_t id = 0x1000 + static_cast<uint64_t>(i % ids);
      // Writes the id low byte first into bytes 1 to 8: 0x1005 puts 05 in byte 1, 10 in byte 2 and
      // zeros after.
      for (int b = 0; b < 8; ++b) datagram[static_cast<size_t>(1 + b)] = static_cast<char>(id >> (8 * b));
      // Only sends the kernel accepted raise the total waited for.
      if (sendto(s->sender, datagram.data(), datagram.size(), 0,
                 reinterpret_cast<const sockaddr*>(&s->to), sizeof(s->to)) > 0)
        ++sent;
    }
    received = s->user.WaitFor(received_before + sent);
  }
  int64_t got = received - received_before;
  state.SetItemsProcessed(got);
  state.counters["datagrams_per_s"] = benchmark::Counter(static_cast<double>(got), benchmark::Counter::kIsRate);
  // With 2000 sent and 1990 received this is 0.005; the test avoids dividing by zero when nothing
  // was sent.
  state.counters["lost_share"] = sent ? static_cast<double>(sent - got) / static_cast<double>(sent) : 0.0;
}
BENCHMARK(BM_DatagramsToOwner)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReceiveThreadWakeUp(benchmark::State& state) {
  Setup* s = GetSetup();  // its socket keeps the receive thread in poll
  net::EpollServer* server = net::EpollLoopThreadPool::GetInstance()->GetEpollServer();
  std::mutex mu;
  std::condition_variable cv;
  for (auto _ : state) {
    bool ran = false;
    std::chrono::steady_clock::time_point started;
    auto posted = std::chrono::steady_clock::now();
    // The task holds pointers to this iteration's locals, so the iteration must not end before the
    // task has run; the wait below ensures that.
    server->PostTask(FROM_HERE, base::BindOnce([](std::mutex* m, std::condition_variable* c,
                                                  bool* r, std::chrono::steady_clock::time_point* t) {
      std::lock_guard<std::mutex> lock(*m);
      *t = std::chrono::steady_clock::now();
      *r = true;
      // Notifying under the lock keeps the waiter from returning, and cv from being destroyed,
      // while the call is still in progress.
      c->notify_all();
    }, &mu, &cv, &ran, &started));
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return ran; });
    // Covers posting up to the task's first timestamp under the lock; the wake-up of this thread
    // afterwards is left out.
    state.SetIterationTime(std::chrono::duration<double>(started - posted).count());
  }
  (void)s;
}
BENCHMARK(BM_ReceiveThreadWakeUp)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace


