// Linux as the oracle: each row is a short script run on a Tolm pair through
// the tolm_* calls (the loopback socket doubles) and on a Linux TCP pair on
// 127.0.0.1, comparing counts, event bits and errno. Rows where the two are
// meant to differ carry both expected results.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agent_fixture.h"
#include "appsocket/tolm_socket_manager.h"
#include "epoll_test_support.h"
#include "memory_layer_two.h"

namespace net {
namespace testing_doubles {
namespace {

struct Outcome {
  int result;
  int error;  // 0 when the result is not -1
};

// The argument is evaluated first, so errno is read straight after the call it came from, before
// any clean-up can overwrite it. A success reports 0 whatever errno still holds from earlier: 5
// becomes {5, 0}, a receive that would block {-1, EAGAIN}.
Outcome Take(int result) { return {result, result == -1 ? errno : 0}; }

// One side of the comparison: a connected pair, the first end ours.
class Side {
 public:
  virtual ~Side() = default;
  // Scripts must keep this number before CloseMine() if they need it afterwards: LinuxSide answers
  // -1 once its end is closed.
  virtual int mine() = 0;
  virtual Outcome PeerWrite(int n) = 0;
  virtual void PeerClose() = 0;
  virtual Outcome Recv(int n, int flags) = 0;
  virtual Outcome Send(int n) = 0;
  virtual Outcome SetNonBlocking(bool on) = 0;
  virtual Outcome GetFlags() = 0;
  // On success the result is the option's value, the pending socket error, and not the return
  // value of the getsockopt call.
  virtual Outcome SoError() = 0;
  virtual Outcome RecvTimeoutMs(int ms) = 0;
  virtual Outcome Watch(int op, uint32_t events) = 0;  // with Linux's bits
  // Events of one wait as fd -> bits (IN, OUT, ERR only).
  virtual std::map<int, uint32_t> Wait(int timeout_ms) = 0;
  virtual Outcome CtlBadEpoll() = 0;
  // Counts of a select on our end with time-out 0.
  virtual Outcome Select(bool read, bool write) = 0;
  virtual Outcome SendUnconnected() = 0;
  virtual void CloseMine() = 0;
};

// |settle| waits until what the peer end did has reached ours (nothing to
// wait for on the doubles).
class TolmSide : public Side {
 public:
  // |bound| supplies a fresh bound socket for SendUnconnected(). The pair and |epfd| stay the
  // caller's to close, as there is no destructor here that does it.
  TolmSide(std::function<int()> bound, std::pair<int, int> pair, int epfd,
           std::function<void()> settle = [] {})
      : bound_(std::move(bound)), a_(pair.first), b_(pair.second), epfd_(epfd),
        settle_(std::move(settle)) {}
  int mine() override { return a_; }
  Outcome PeerWrite(int n) override {
    std::string data(static_cast<size_t>(n), 'p');
    Outcome outcome = Take(tolm_send(b_, data.data(), n, 0));
    settle_();
    return outcome;
  }
  void PeerClose() override {
    tolm_close(b_);
    settle_();
  }
  Outcome Recv(int n, int flags) override {
    std::string buffer(static_cast<size_t>(n), 0);
    return Take(tolm_recv(a_, buffer.data(), n, flags));
  }
  Outcome Send(int n) override {
    std::string data(static_cast<size_t>(n), 's');
    return Take(tolm_send(a_, data.data(), n, oxa::kTolmMsgDontWait));
  }
  Outcome SetNonBlocking(bool on) override {
    int flags = tolm_fcntl(a_, oxa::kTolmFGetFl, 0);
    flags = on ? flags | oxa::kTolmONonBlock : flags & ~oxa::kTolmONonBlock;
    return Take(tolm_fcntl(a_, oxa::kTolmFSetFl, flags));
  }
  Outcome GetFlags() override {
    int flags = tolm_fcntl(a_, oxa::kTolmFGetFl, 0);
    // Just the non-blocking bit is kept, so other flags in which the two sides differ do not
    // count. The bit's number itself is compared, so it must equal O_NONBLOCK.
    return {flags & oxa::kTolmONonBlock, 0};
  }
  Outcome SoError() override {
    int value = -1;
    int length = sizeof(value);
    int result = tolm_getsockopt(a_, oxa::kTolmSolSocket, oxa::kTolmSoError, &value, &length);
    return result == 0 ? Outcome{value, 0} : Take(result);
  }
  Outcome RecvTimeoutMs(int ms) override {
    // Seconds and the remaining microseconds as two 32-bit values, 8 bytes in all: 100 ms gives
    // {0, 100000} and 1500 ms gives {1, 500000}.
    int32_t value[2] = {ms / 1000, (ms % 1000) * 1000};
    return Take(tolm_setsockopt(a_, oxa::kTolmSolSocket, oxa::kTolmSoRcvTimeo, value, 8));
  }
  Outcome Watch(int op, uint32_t events) override {
    oxa::TolmEpollEvent event{};
    // Linux bits are translated one by one; a bit other than these three is dropped, so a row that
    // needs another one has to add it here.
    event.events = (events & EPOLLIN ? oxa::kTolmEpollIn : 0u) |
                   (events & EPOLLOUT ? oxa::kTolmEpollOut : 0u) |
                   (events & EPOLLET ? oxa::kTolmEpollEt : 0u);
    std::memcpy(event.data, &a_, sizeof(a_));
    return Take(tolm_epoll_ctl(epfd_, op, a_, &event));
  }
  std::map<int, uint32_t> Wait(int timeout_ms) override {
    oxa::TolmEpollEvent events[8];
    tolm_epoll_prepare_wait(epfd_);
    int n = tolm_epoll_wait(epfd_, events, 8, timeout_ms);
    std::map<int, uint32_t> out;
    // With n at 0 or -1 the loop does not run, so a time-out and a failed wait both come back as
    // an empty map.
    for (int i = 0; i < n; ++i) {
      int fd;
      std::memcpy(&fd, events[i].data, sizeof(fd));
      uint32_t bits = events[i].events;
      out[fd] = (bits & oxa::kTolmEpollIn ? uint32_t{EPOLLIN} : 0u) |
                (bits & oxa::kTolmEpollOut ? uint32_t{EPOLLOUT} : 0u) |
                (bits & oxa::kTolmEpollErr ? uint32_t{EPOLLERR} : 0u);
    }
    return out;
  }
  Outcome CtlBadEpoll() override {
    oxa::TolmEpollEvent event{};
    return Take(tolm_epoll_ctl(kPoolEnd - 1, oxa::kTolmEpollCtlAdd, a_, &event));
  }
  Outcome Select(bool read, bool write) override {
    oxa::TolmFdSet r{a_};
    oxa::TolmFdSet w{a_};
    timeval zero{0, 0};
    return Take(tolm_select(0, read ? &r : nullptr, write ? &w : nullptr, nullptr, &zero));
  }
  Outcome SendUnconnected() override {
    int fd = bound_();
    Outcome outcome = Take(tolm_send(fd, "u", 1, 0));
    tolm_close(fd);
    return outcome;
  }
  void CloseMine() override { tolm_close(a_); }

 private:
  std::function<int()> bound_;
  int a_;
  int b_;
  int epfd_;
  std::function<void()> settle_;
};

class LinuxSide : public Side {
 public:
  LinuxSide() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so bind picks a free one and getsockname reads it back for the connect
    // below; runs in parallel do not collide on a fixed port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    listen(listener, 1);
    a_ = socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the handshake from the listen backlog, so this blocking connect returns
    // before accept is called and one thread can do both.
    connect(a_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    b_ = accept(listener, nullptr, nullptr);
    close(listener);
    epfd_ = epoll_create1(0);
  }
  ~LinuxSide() override {
    // An end closed by a script has been set to -1 and is skipped, since its number may by now
    // belong to another open file.
    for (int fd : {a_, b_, epfd_}) {
      if (fd >= 0) close(fd);
    }
  }
  int mine() override { return a_; }
  Outcome PeerWrite(int n) override {
    std::string data(static_cast<size_t>(n), 'p');
    Outcome outcome = Take(static_cast<int>(send(b_, data.data(), static_cast<size_t>(n), MSG_NOSIGNAL)));
    WaitArrived(n);
    return outcome;
  }
  void PeerClose() override {
    close(b_);
    b_ = -1;
    // The FIN has arrived once our end polls readable.
    fd_set r;
    FD_ZERO(&r);
    FD_SET(a_, &r);
    timeval limit{5, 0};
    select(a_ + 1, &r, nullptr, nullptr, &limit);
  }
  Outcome Recv(int n, int flags) override {
    std::string buffer(static_cast<size_t>(n), 0);
    return Take(static_cast<int>(recv(a_, buffer.data(), static_cast<size_t>(n), flags)));
  }
  Outcome Send(int n) override {
    std::string data(static_cast<size_t>(n), 's');
    return Take(static_cast<int>(send(a_, data.data(), static_cast<size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL)));
  }
  Outcome SetNonBlocking(bool on) override {
    int flags = fcntl(a_, F_GETFL, 0);
    return Take(fcntl(a_, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK));
  }
  Outcome GetFlags() override { return {fcntl(a_, F_GETFL, 0) & O_NONBLOCK, 0}; }
  Outcome SoError() override {
    int value = -1;
    socklen_t length = sizeof(value);
    int result = getsockopt(a_, SOL_SOCKET, SO_ERROR, &value, &length);
    return result == 0 ? Outcome{value, 0} : Take(result);
  }
  Outcome RecvTimeoutMs(int ms) override {
    timeval value{ms / 1000, (ms % 1000) * 1000};
    return Take(setsockopt(a_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof(value)));
  }
  Outcome Watch(int op, uint32_t events) override {
    epoll_event event{};
    event.events = events;
    event.data.fd = a_;
    return Take(epoll_ctl(epfd_, op, a_, &event));
  }
  std::map<int, uint32_t> Wait(int timeout_ms) override {
    epoll_event events[8];
    int n = epoll_wait(epfd_, events, 8, timeout_ms);
    std::map<int, uint32_t> out;
    for (int i = 0; i < n; ++i) {
      // The mask drops EPOLLHUP, which Linux reports without being asked and which TolmSide leaves
      // out too.
      out[events[i].data.fd] = events[i].events & (EPOLLIN | EPOLLOUT | EPOLLERR);
    }
    return out;
  }
  Outcome CtlBadEpoll() override {
    epoll_event event{};
    return Take(epoll_ctl(999, EPOLL_CTL_ADD, a_, &event));
  }
  Outcome Select(bool read, bool write) override {
    fd_set r;
    fd_set w;
    FD_ZERO(&r);
    FD_ZERO(&w);
    // Both sets are filled, but select sees just those asked for. It counts a descriptor once per
    // set, so one that is readable and writable gives 2.
    FD_SET(a_, &r);
    FD_SET(a_, &w);
    timeval zero{0, 0};
    return Take(select(a_ + 1, read ? &r : nullptr, write ? &w : nullptr, nullptr, &zero));
  }
  Outcome SendUnconnected() override {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // MSG_NOSIGNAL matters here: a send on a TCP socket that was never connected fails with EPIPE
    // and would otherwise raise SIGPIPE and end the test process.
    Outcome outcome = Take(static_cast<int>(send(fd, "u", 1, MSG_NOSIGNAL)));
    close(fd);
    return outcome;
  }
  void CloseMine() override {
    close(a_);
    a_ = -1;
  }

 private:
  // Loopback delivery is asynchronous: wait until our end holds n bytes.
  void WaitArrived(int n) {
    for (;;) {
      fd_set r;
      FD_ZERO(&r);
      FD_SET(a_, &r);
      timeval limit{5, 0};
      // Our end turns readable at the first byte, so select alone cannot tell that all n are here.
      // When nothing comes for 5 seconds the wait gives up quietly.
      if (select(a_ + 1, &r, nullptr, nullptr, &limit) <= 0) return;
      std::string buffer(static_cast<size_t>(n), 0);
      // Peeking leaves the bytes for the script's own Recv(). If 5 bytes come as 2 and 3, the
      // first peek returns 2 and the loop goes round until one returns 5. All n must fit in the
      // receive buffer at once.
      if (recv(a_, buffer.data(), static_cast<size_t>(n), MSG_PEEK | MSG_DONTWAIT) >= n) return;
    }
  }
  int a_;
  int b_;
  int epfd_;
};

using Events = std::map<int, uint32_t>;

// A script returns what it observed; the row compares the two sides'.
struct Row {
  using Script = std::function<std::vector<std::string>(Side&)>;
  // Without |t| the row demands equal results and |l| is not looked at, so a deviation has to give
  // both lists.
  Row(const char* n, Script s, std::vector<std::string> t = {}, std::vector<std::string> l = {})
      : name(n), script(std::move(s)), tolm(std::move(t)), linux(std::move(l)) {}
  const char* name;
  Script script;
  // Documented deviations: what each side gives (empty: must agree).
  std::vector<std::string> tolm;
  std::vector<std::string> linux;
};

std::string Text(const Outcome& o) { return std::to_string(o.result) + "/" + std::to_string(o.error); }

// Descriptor numbers differ between the sides, so they are replaced by mine or other. Our end with
// EPOLLIN and EPOLLOUT, 1 + 4, gives "mine:5 " with its trailing space; no events give an empty
// string.
std::string Text(const Events& events, int mine) {
  std::string out;
  for (const auto& [fd, bits] : events) {
    out += (fd == mine ? "mine:" : "other:") + std::to_string(bits) + " ";
  }
  return out;
}

const std::vector<Row>& OracleRows() {
  static const std::vector<Row>* const rows = new std::vector<Row>{
      {"level readable until read",
       [](Side& s) {
         // The bytes are there before the watch is added, so the add itself must pick up existing
         // readiness. Unread data is reported by both waits, and after Recv() has taken all 5
         // bytes the last wait is empty.
         s.PeerWrite(5);
         s.Watch(EPOLL_CTL_ADD, EPOLLIN);
         std::vector<std::string> out{Text(s.Wait(0), s.mine()), Text(s.Wait(100), s.mine())};
         out.push_back(Text(s.Recv(5, 0)));
         out.push_back(Text(s.Wait(0), s.mine()));
         return out;
       }},
      {"edge readable once",
       [](Side& s) {
         // The 3 bytes stay unread, yet the second wait is empty: an edge-triggered watch reports
         // the arrival and not the state.
         s.Watch(EPOLL_CTL_ADD, EPOLLIN | EPOLLET);
         s.PeerWrite(3);
         return std::vector<std::string>{Text(s.Wait(100), s.mine()), Text(s.Wait(0), s.mine())};
       }},
      {"readable and writable is 5",
       [](Side& s) {
         s.PeerWrite(1);
         s.Watch(EPOLL_CTL_ADD, EPOLLIN | EPOLLOUT);
         return std::vector<std::string>{Text(s.Wait(0), s.mine())};
       }},
      {"a peer close is readable and writable",
       [](Side& s) {
         // The peer has closed its direction, so a receive returns 0 at once, which counts as
         // readable, and our direction can still take bytes: 1 + 4 = 5, then 0/0.
         s.PeerClose();
         s.Watch(EPOLL_CTL_ADD, EPOLLIN | EPOLLOUT);
         return std::vector<std::string>{Text(s.Wait(0), s.mine()), Text(s.Recv(4, 0))};
       }},
      {"epoll_ctl errors",
       [](Side& s) {
         s.Watch(EPOLL_CTL_ADD, EPOLLIN);
         return std::vector<std::string>{Text(s.Watch(EPOLL_CTL_ADD, EPOLLIN)),
                                         Text(s.CtlBadEpoll())};
       }},
      {"delete of one not watched",
       [](Side& s) { return std::vector<std::string>{Text(s.Watch(EPOLL_CTL_DEL, 0))}; }},
      {"select",
       [](Side& s) {
         std::vector<std::string> out{Text(s.Select(true, false)), Text(s.Select(false, true))};
         s.PeerWrite(2);
         out.push_back(Text(s.Select(true, true)));
         return out;
       }},
      {"would block",
       [](Side& s) {
         // Two ways to the same EAGAIN: the per-call flag on a blocking socket, then non-blocking
         // mode with no flag. The last GetFlags() has to show 0 again.
         std::vector<std::string> out{Text(s.Recv(4, MSG_DONTWAIT))};
         s.SetNonBlocking(true);
         out.push_back(Text(s.GetFlags()));
         out.push_back(Text(s.Recv(4, 0)));
         s.SetNonBlocking(false);
         out.push_back(Text(s.GetFlags()));
         return out;
       }},
      {"receive time-out and SO_ERROR",
       [](Side& s) {
         // The blocking receive gives up after 100 ms with EAGAIN; the time-out is not a pending
         // socket error, so SO_ERROR then reads 0.
         s.RecvTimeoutMs(100);
         return std::vector<std::string>{Text(s.Recv(4, 0)), Text(s.SoError())};
       }},
      {"send on an unconnected stream",
       [](Side& s) { return std::vector<std::string>{Text(s.SendUnconnected())}; },
       {"-1/" + std::to_string(ENOTCONN)},
       {"-1/" + std::to_string(EPIPE)}},
      {"a closed watched socket",
       [](Side& s) {
         // Linux drops a closed socket from the epoll set, so both waits are empty. The Tolm side
         // reports EPOLLERR once for it and then nothing, which the two expected lists below spell
         // out.
         s.Watch(EPOLL_CTL_ADD, EPOLLIN);
         int mine = s.mine();
         s.CloseMine();
         return std::vector<std::string>{Text(s.Wait(0), mine), Text(s.Wait(0), mine)};
       },
       {"mine:" + std::to_string(EPOLLERR) + " ", ""},
       {"", ""}},
  };
  return *rows;
}

// Runs every row on the Tolm side |make| builds over a new epoll instance,
// and on a Linux pair.
void CompareWithLinux(const std::function<std::unique_ptr<TolmSide>(int epfd)>& make) {
  for (const Row& row : OracleRows()) {
    SCOPED_TRACE(row.name);
    // A new epoll instance and a new pair for each row keep watches, unread bytes and closed ends
    // from reaching the next one.
    int epfd = tolm_epoll_create(1);
    std::unique_ptr<TolmSide> tolm = make(epfd);
    LinuxSide linux_side;
    std::vector<std::string> tolm_seen = row.script(*tolm);
    std::vector<std::string> linux_seen = row.script(linux_side);
    if (row.tolm.empty()) {
      EXPECT_EQ(tolm_seen, linux_seen);
    } else {
      EXPECT_EQ(tolm_seen, row.tolm);
      EXPECT_EQ(linux_seen, row.linux);
    }
    tolm_close(epfd);
  }
}

class LinuxOracleTest : public AgentFixture {};

TEST_F(LinuxOracleTest, TolmAgreesWithLinuxOrDiffersAsDocumented) {
  CompareWithLinux([this](int epfd) {
    return std::make_unique<TolmSide>([this] { return Bound(); }, Pair(), epfd);
  });
}

// The same rows over real stream sockets of two managers joined by the
// in-memory layer two: the device's end is ours, the far end the peer.
TEST(RealSocketOracleTest, RealSocketsAgreeWithLinuxOrDifferAsDocumented) {
  epoll_test::SizePool(0, 0, 2);
  TolmSocketAgent* agent = TolmSocketAgent::ResetInstanceForTesting(1, kPoolEnd);
  oxa::TolmSocketCalls calls = TolmSocketAgentCalls();
  // The calls are registered by address, so |calls| must stay in place until the nullptr
  // registration at the end. The inner block makes the layer's destructor run before that.
  oxa::RegisterTolmSocketCalls(&calls);
  agent->SetSocketMaker(&CreateTolmSocket);
  {
    socket_test::MemoryLayerTwo layer_two(agent);
    const int listener = layer_two.FarListener(80);
    ASSERT_GT(listener, 0);
    std::vector<std::pair<int, int>> pairs;
    CompareWithLinux([&](int epfd) {
      pairs.push_back(layer_two.Pair(listener, 80));
      EXPECT_GT(pairs.back().second, 0);
      return std::make_unique<TolmSide>([&] { return layer_two.DeviceSocket(); }, pairs.back(),
                                        epfd, [&] { layer_two.Settle(); });
    });
    for (const auto& [a, b] : pairs) {
      tolm_close(a);
      tolm_close(b);
    }
    tolm_close(listener);
    layer_two.Settle();
  }
  oxa::RegisterTolmSocketCalls(nullptr);
}

}  // namespace
}  // namespace testing_doubles
}  // namespace net
