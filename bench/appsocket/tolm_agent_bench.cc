// The agent's send and receive, epoll wait and epoll wake-up over loopback
// socket doubles (the agent's own cost) and, suffixed /real, over real
// stream sockets of two managers joined by the in-memory layer two, beside
// the same on Linux sockets on 127.0.0.1.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "appsocket/tolm_socket_agent.h"
#include "appsocket/tolm_socket_agent_calls.h"
#include "appsocket/tolm_socket_manager.h"
#include "base/logging.h"
#include "epoll_test_support.h"
#include "memory_layer_two.h"
#include "socket_doubles.h"

namespace {

using net::testing_doubles::DoubleManager;
using net::testing_doubles::DoubleMaker;
using net::testing_doubles::DoubleSocket;

constexpr uint32_t kHost = 0x0A000001;
// Bounds both the agent's descriptor pool and the sweep in CloseAll. The largest case watches 1024
// pairs, so it needs 2 * 1024 socket descriptors and one for epoll, 2049 in all, which must stay
// below this number.
constexpr int kPoolEnd = 2300;
constexpr uint16_t kFarPort = 80;

// The agent, its table and a manager double whose sockets have no loop, so
// every call runs on the caller's thread as the default modes do. While
// |real| is set, pairs are real stream sockets instead, the device's end
// first, on the layer two's two protocol loops.
struct Tolm {
  Tolm() {
    base::SetMinLogLevel(base::LOG_FATAL);
    agent = net::TolmSocketAgent::ResetInstanceForTesting(1, kPoolEnd);
    calls = net::TolmSocketAgentCalls();
    // The table is passed by address and the maker below captures |this|, so this object must stay
    // in place while the agent is used. TheTolm keeps it on the heap and never deletes it.
    oxa::RegisterTolmSocketCalls(&calls);
    // The maker reads |real| at each call, not when it is installed, so changing the flag switches
    // the kind of the next socket without rebuilding the agent.
    agent->SetSocketMaker([this](int d, int t, int p) {
      return real ? net::CreateTolmSocket(d, t, p) : maker.Make(d, t, p);
    });
    manager = std::make_shared<DoubleManager>(nullptr);
    manager->self = manager;
    agent->SocketManagerRegister(static_cast<int32_t>(kHost), manager);
  }
  // The layer two is made on the first real pair and kept for later benchmarks. The listener is
  // made again after each CloseAll, which resets its number to -1.
  std::pair<int, int> RealPair() {
    if (!layer_two) {
      epoll_test::SizePool(0, 0, 2);
      layer_two = std::make_unique<net::socket_test::MemoryLayerTwo>(agent);
    }
    if (listener < 0) listener = layer_two->FarListener(kFarPort);
    return layer_two->Pair(listener, kFarPort);
  }
  // Binds to the address the manager double is registered under, here in network byte order. The
  // port stays 0, as Pair joins the doubles directly and needs no address to connect to.
  int Bound() {
    int fd = tolm_socket(oxa::kTolmAfInet, oxa::kTolmSockStream, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(kHost);
    tolm_bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    return fd;
  }
  // The benchmarks write to the first end and read from the second. The casts to DoubleSocket hold
  // only for sockets made while |real| is false, which is why real pairs leave before them.
  std::pair<int, int> Pair() {
    if (real) return RealPair();
    int a = Bound();
    int b = Bound();
    DoubleSocket::Join(std::dynamic_pointer_cast<DoubleSocket>(agent->GetSocketObj(a)),
                       std::dynamic_pointer_cast<DoubleSocket>(agent->GetSocketObj(b)), 1 << 20);
    return {a, b};
  }
  // |n| pairs whose second ends |epfd| watches for reading.
  std::vector<std::pair<int, int>> WatchedPairs(int n, int epfd) {
    std::vector<std::pair<int, int>> pairs;
    for (int i = 0; i < n; ++i) {
      pairs.push_back(Pair());
      // The event's user data stays zero: the benchmarks know which pair they wrote to from their
      // own index and do not look it up in the returned events.
      oxa::TolmEpollEvent event{};
      event.events = oxa::kTolmEpollIn;
      tolm_epoll_ctl(epfd, oxa::kTolmEpollCtlAdd, pairs.back().second, &event);
    }
    return pairs;
  }
  // Sweeps every number from 1 to 2299, open or not, so a benchmark need not close its pairs,
  // epoll descriptor or listener one by one. The listener's number is then stale and must be
  // reset, or the next RealPair would use a closed descriptor.
  void CloseAll() {
    for (int fd = 1; fd < kPoolEnd; ++fd) tolm_close(fd);
    listener = -1;
    if (layer_two) layer_two->Settle();
  }
  net::TolmSocketAgent* agent;
  oxa::TolmSocketCalls calls;
  DoubleMaker maker;
  std::shared_ptr<DoubleManager> manager;
  bool real = false;
  std::unique_ptr<net::socket_test::MemoryLayerTwo> layer_two;
  int listener = -1;
};

// Made on first use, so a run filtered to the Linux benchmarks does not build the agent. The
// constructor also sets the log level.
Tolm& TheTolm() {
  static Tolm* tolm = new Tolm;
  return *tolm;
}

// The benchmark's Tolm pairs: the doubles, or real sockets.
Tolm& TolmFor(bool real) {
  // The mode holds for all later pairs, so each Tolm benchmark calls this before making sockets
  // and ends with CloseAll, which keeps doubles and real sockets from mixing.
  Tolm& tolm = TheTolm();
  tolm.real = real;
  return tolm;
}

// One thread plays both ends: it sends |size| bytes, then reads until it has them all. If a
// 1024-byte send came back as 600 bytes first, the next read would ask for the other 424 at offset
// 600.
void BM_TolmSendRecv(benchmark::State& state, int size, bool real) {
  Tolm& tolm = TolmFor(real);
  auto [a, b] = tolm.Pair();
  std::vector<char> out(static_cast<size_t>(size), 'o');
  std::vector<char> in(static_cast<size_t>(size));
  for (auto _ : state) {
    benchmark::DoNotOptimize(tolm_send(a, out.data(), size, 0));
    // Real sockets may hand the bytes over in more than one piece.
    for (int got = 0; got < size;) {
      int n = tolm_recv(b, in.data() + got, size - got, 0);
      if (n <= 0) break;
      got += n;
    }
  }
  tolm.CloseAll();
}

void BM_LinuxSendRecv(benchmark::State& state) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  listen(listener, 1);
  // The bind was to port 0, so the kernel chose the port. This reads it back into |address| for
  // the connect below.
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  int a = socket(AF_INET, SOCK_STREAM, 0);
  // One thread can connect before it accepts, because the kernel completes the handshake against
  // the listen backlog.
  connect(a, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  int b = accept(listener, nullptr, nullptr);
  int one = 1;
  // Turns off Nagle's algorithm, which could otherwise hold back a small write while earlier data
  // is unacknowledged.
  setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<char> out(size, 'o');
  std::vector<char> in(size);
  for (auto _ : state) {
    benchmark::DoNotOptimize(send(a, out.data(), size, 0));
    size_t got = 0;
    while (got < size) {
      ssize_t n = recv(b, in.data() + got, size - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  }
  close(a);
  close(b);
  close(listener);
}
BENCHMARK(BM_LinuxSendRecv)->Arg(1024);

// Measures a wait that finds one ready socket among |n| watched ones. Each iteration's time also
// covers the one-byte send before the wait and the read after it, which empties the socket so that
// the next wait sees only the new byte.
void BM_TolmEpollWait(benchmark::State& state, int n, bool real) {
  Tolm& tolm = TolmFor(real);
  int epfd = tolm_epoll_create(1);
  std::vector<std::pair<int, int>> pairs = tolm.WatchedPairs(n, epfd);
  oxa::TolmEpollEvent events[4];
  char byte = 'r';
  size_t next = 0;
  for (auto _ : state) {
    // Takes the pairs in turn, so that the ready socket moves through the whole set: with 64
    // pairs, iteration 64 counted from 0 is back at pair 0.
    auto& pair = pairs[next++ % pairs.size()];
    tolm_send(pair.first, &byte, 1, 0);
    tolm_epoll_prepare_wait(epfd);
    benchmark::DoNotOptimize(tolm_epoll_wait(epfd, events, 4, -1));
    tolm_recv(pair.second, &byte, 1, 0);
  }
  tolm.CloseAll();
}

// Raises only the soft limit, no further than the hard limit, and never lowers it. A set of 1024
// asks for 1280, since its 1024 receivers, sender and epoll descriptor alone exceed a soft limit
// of 1024.
void RaiseDescriptorLimit(rlim_t wanted) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < wanted) {
    limit.rlim_cur = std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Linux counterpart of WatchedPairs: |n| non-blocking UDP receivers on loopback under one epoll
// descriptor, all fed by one sender. |fds| and |addresses| run in parallel, so index i names the
// same receiver in both.
struct UdpSet {
  explicit UdpSet(int n) {
    RaiseDescriptorLimit(static_cast<rlim_t>(n) + 256);
    epfd = epoll_create1(0);
    sender = socket(AF_INET, SOCK_DGRAM, 0);
    for (int i = 0; i < n; ++i) {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
      socklen_t length = sizeof(address);
      // Replaces port 0 in |address| with the port the kernel chose; Send needs it to reach this
      // receiver.
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.fd = fd;
      epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &event);
      fds.push_back(fd);
      addresses.push_back(address);
    }
  }
  ~UdpSet() {
    for (int fd : fds) close(fd);
    close(sender);
    close(epfd);
  }
  void Send(size_t i) {
    char byte = 'u';
    sendto(sender, &byte, 1, 0, reinterpret_cast<sockaddr*>(&addresses[i]), sizeof(addresses[i]));
  }
  int epfd;
  int sender;
  std::vector<int> fds;
  std::vector<sockaddr_in> addresses;
};

void BM_LinuxEpollWait(benchmark::State& state) {
  UdpSet set(static_cast<int>(state.range(0)));
  epoll_event events[4];
  char byte;
  size_t next = 0;
  for (auto _ : state) {
    size_t i = next++ % set.fds.size();
    set.Send(i);
    benchmark::DoNotOptimize(epoll_wait(set.epfd, events, 4, -1));
    // Takes the datagram out. The watch is level-triggered, so one left behind would make later
    // waits return at once for the wrong socket.
    recv(set.fds[i], &byte, 1, 0);
  }
}
BENCHMARK(BM_LinuxEpollWait)->Arg(1)->Arg(64)->Arg(1024);

using Clock = std::chrono::steady_clock;

// The writer thread writes when told; the measured time runs from its write
// to the waiter's return.
template <typename Write>
class Writer {
 public:
  explicit Writer(Write write) : write_(write), thread_([this] { Run(); }) {}
  // Joins the thread before the members go. The benchmarks declare their writer after the pairs or
  // set its callback refers to, so it is destroyed, and the thread ended, before they are.
  ~Writer() {
    stop_ = true;
    thread_.join();
  }
  // The index is stored before the release store of the flag, so the thread that takes the flag
  // with acquire sees this index. The flag holds one request: a second Go before the first is
  // taken would give one write, not two.
  void Go(size_t index) {
    index_ = index;
    go_.store(true, std::memory_order_release);
  }
  Clock::time_point written() const { return written_.load(); }

 private:
  // Spins instead of sleeping, so the writer needs no wake-up of its own, at the price of a busy
  // core. The stamp is taken before the write, so the measured time includes the send call.
  void Run() {
    while (!stop_) {
      if (!go_.exchange(false, std::memory_order_acquire)) continue;
      written_ = Clock::now();
      write_(index_.load());
    }
  }
  Write write_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> go_{false};
  std::atomic<size_t> index_{0};
  std::atomic<Clock::time_point> written_{};
  // Declared last because members are initialised in declaration order: Run starts at once and
  // reads the flags above, which must exist by then.
  std::thread thread_;
};

void BM_TolmEpollWakeup(benchmark::State& state, int n, bool real) {
  Tolm& tolm = TolmFor(real);
  int epfd = tolm_epoll_create(1);
  std::vector<std::pair<int, int>> pairs = tolm.WatchedPairs(n, epfd);
  auto write = [&pairs](size_t i) {
    char byte = 'w';
    tolm_send(pairs[i].first, &byte, 1, 0);
  };
  Writer<decltype(write)> writer(write);
  oxa::TolmEpollEvent events[4];
  char byte;
  size_t next = 0;
  for (auto _ : state) {
    size_t i = next++ % pairs.size();
    // The preparation comes before Go, so this iteration's write cannot be requested until the
    // waiter has prepared.
    tolm_epoll_prepare_wait(epfd);
    writer.Go(i);
    tolm_epoll_wait(epfd, events, 4, -1);
    Clock::time_point returned = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(returned - writer.written()).count());
    // The wait may return before the writer has stamped its time: wait for
    // the byte itself.
    while (tolm_recv(pairs[i].second, &byte, 1, oxa::kTolmMsgDontWait) != 1) {
    }
  }
  tolm.CloseAll();
}

void BM_LinuxEpollWakeup(benchmark::State& state) {
  UdpSet set(static_cast<int>(state.range(0)));
  auto write = [&set](size_t i) { set.Send(i); };
  Writer<decltype(write)> writer(write);
  epoll_event events[4];
  char byte;
  size_t next = 0;
  for (auto _ : state) {
    size_t i = next++ % set.fds.size();
    writer.Go(i);
    epoll_wait(set.epfd, events, 4, -1);
    Clock::time_point returned = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(returned - writer.written()).count());
    recv(set.fds[i], &byte, 1, 0);
  }
}
BENCHMARK(BM_LinuxEpollWakeup)->Arg(1024)->UseManualTime();

class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // No benchmark here sets a time unit, so the adjusted time is in nanoseconds, the library's
    // default. For manual-time benchmarks it is the time they reported themselves.
    for (const Run& run : runs) ns[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // Matches by prefix because the library adds suffixes such as /manual_time. The map is sorted,
  // so "BM_TolmEpollWait/1" comes before its /1/real and /1024 rows, and "/1024/manual_time"
  // before "/1024/real/manual_time". Returns 0 when nothing matches.
  double Get(const std::string& prefix) const {
    for (const auto& [name, value] : ns) {
      if (name.rfind(prefix, 0) == 0) return value;
    }
    return 0;
  }
  std::map<std::string, double> ns;
};

// Registers |function| over the doubles as <name>/<n> and over real sockets
// as <name>/<n>/real.
void RegisterTolm(const char* name, void (*function)(benchmark::State&, int, bool),
                  std::initializer_list<int> counts, bool manual_time = false) {
  for (bool real : {false, true}) {
    for (int n : counts) {
      std::string full = std::string(name) + "/" + std::to_string(n) + (real ? "/real" : "");
      // The lambda copies its captures because it runs later, from RunSpecifiedBenchmarks, when
      // the loop variables are gone.
      benchmark::internal::Benchmark* b = benchmark::RegisterBenchmark(
          full.c_str(), [function, n, real](benchmark::State& state) { function(state, n, real); });
      if (manual_time) b->UseManualTime();
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // These must be registered before the run starts, as the BENCHMARK macros register only the
  // Linux rows.
  RegisterTolm("BM_TolmSendRecv", BM_TolmSendRecv, {1024});
  RegisterTolm("BM_TolmEpollWait", BM_TolmEpollWait, {1, 64, 1024});
  RegisterTolm("BM_TolmEpollWakeup", BM_TolmEpollWakeup, {1024}, true);
  benchmark::Initialize(&argc, argv);
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  std::printf(
      "tolm send+recv 1024 ns: %.0f; linux tcp send+recv 1024 ns: %.0f; tolm epoll wait ns "
      "N=1: %.0f N=64: %.0f N=1024: %.0f; linux epoll wait ns N=1: %.0f N=64: %.0f N=1024: %.0f; "
      "wakeup ns tolm: %.0f linux: %.0f\n",
      collector.Get("BM_TolmSendRecv/1024"), collector.Get("BM_LinuxSendRecv/1024"),
      collector.Get("BM_TolmEpollWait/1"), collector.Get("BM_TolmEpollWait/64"),
      collector.Get("BM_TolmEpollWait/1024"), collector.Get("BM_LinuxEpollWait/1"),
      collector.Get("BM_LinuxEpollWait/64"), collector.Get("BM_LinuxEpollWait/1024"),
      collector.Get("BM_TolmEpollWakeup/1024"), collector.Get("BM_LinuxEpollWakeup/1024"));
  std::printf(
      "tolm real sockets: send+recv 1024 ns: %.0f; epoll wait ns N=1: %.0f N=64: %.0f "
      "N=1024: %.0f; wakeup ns: %.0f\n",
      collector.Get("BM_TolmSendRecv/1024/real"), collector.Get("BM_TolmEpollWait/1/real"),
      collector.Get("BM_TolmEpollWait/64/real"), collector.Get("BM_TolmEpollWait/1024/real"),
      collector.Get("BM_TolmEpollWakeup/1024/real"));
  return 0;
}
