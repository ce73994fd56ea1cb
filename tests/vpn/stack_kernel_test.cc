// The kernel's TCP/IP stack as the peer of ours, through a TUN device.
//
//   test process (kernel sockets)          stack-harness (our stack)
//        10.8.1.6  --- oxs0 (TUN) --->  every address on the far side
//   routes 0.0.0.0/1 and 128.0.0.0/1 point into oxs0; the namespace has
//   only loopback besides, so nothing reaches anything but our stack.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "stack_harness.h"
#include "support/tun_netns.h"
#include "vpn/tcpip_packet.h"
#include "vpn/tun_capture.h"

namespace {

using stack_harness::RunProgram;

using Clock = std::chrono::steady_clock;
using tcpip_test::Captured;

// The bulk rows' sizes. The default run keeps them small for CI's time; the
// vpn_full label runs the same rows at their full sizes.
#ifdef OXA_STACK_KERNEL_FULL
constexpr size_t kBulkBytes = 256u << 20, kReorderBytes = 64u << 20;
constexpr size_t kLossOneBytes = 16u << 20, kLossFiveBytes = 2u << 20;
#else
constexpr size_t kBulkBytes = 32u << 20, kReorderBytes = 8u << 20;
constexpr size_t kLossOneBytes = 4u << 20, kLossFiveBytes = 512u << 10;
#endif

// A program's standard output (fixed argument vector, no shell).
std::string ProgramOutput(std::vector<std::string> argv) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return "";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof(buf))) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return text;
}

// The total of "retrans:CURRENT/TOTAL" in `ss -ti` for connections to |addr|.
long SsRetransmissions(const std::string& addr) {
  const std::string text = ProgramOutput({"ss", "-tin", "dst", addr});
  const auto at = text.find("retrans:");
  if (at == std::string::npos) return 0;
  const auto slash = text.find('/', at);
  return slash == std::string::npos ? 0 : std::atol(text.c_str() + slash + 1);
}

[[maybe_unused]] bool FromStack(const Captured& c) { return c.from_stack; }


void SkipRow(const std::string& why) {
  std::printf("SKIPPED: %s\n", why.c_str());
  std::fflush(stdout);
  std::_Exit(77);
}

std::string Sha256Hex(const std::vector<uint8_t>& data) {
  unsigned char md[32];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += d[md[i] >> 4];
    s += d[md[i] & 15];
  }
  return s;
}

// stack-harness as a child, with its lines collected.
class HarnessProcess {
 public:
  explicit HarnessProcess(const std::vector<std::string>& args) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<std::string> all = {OXA_STACK_HARNESS, "--tun", "oxs0"};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    output_.Start(out[0]);
  }

  ~HarnessProcess() { Quit(); }

  // The first line (from the start) that begins with |prefix| and contains
  // |needle|, waiting up to |seconds|.
  std::optional<std::string> WaitLine(const std::string& prefix, const std::string& needle = "",
                                      int seconds = 20) {
    return output_.WaitFor(
        [&](const std::string& l) {
          return l.rfind(prefix, 0) == 0 && l.find(needle) != std::string::npos;
        },
        std::chrono::seconds(seconds));
  }

  void Command(const std::string& c) {
    std::string line = c + "\n";
    EXPECT_EQ(write(stdin_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // Sends "quit"; the exit status.
  int Quit() {
    if (pid_ <= 0) return status_;
    Command("quit");
    close(stdin_);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    output_.Join();
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int status_ = -1;
  oxa_test::ChildLines output_;
};

// The kernel lets a TUN device send only once its link watch has seen the
// carrier come up when a reader attaches, some time after the attach on a
// loaded machine; until then it drops what is sent without a word (a TCP
// row's SYN is sent again, a datagram is lost). The link's RTM_NEWLINK with
// operstate up goes out after that, so a row waits for it.
class LinkUpWatch {
 public:
  static constexpr uint8_t kOperUp = 6;  // IF_OPER_UP, RFC 2863's "up"

  // Listens from here on: create it before the reader attaches.
  explicit LinkUpWatch(const char* device) : index_(static_cast<int>(if_nametoindex(device))) {
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl at{};
    at.nl_family = AF_NETLINK;
    at.nl_groups = RTMGRP_LINK;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~LinkUpWatch() {
    if (fd_ >= 0) close(fd_);
  }

  bool Wait(std::chrono::milliseconds timeout) {
    if (fd_ < 0 || index_ == 0) return false;
    const auto deadline = Clock::now() + timeout;
    alignas(nlmsghdr) char buf[16384];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) return false;
      size_t len = static_cast<size_t>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        if (h->nlmsg_type != RTM_NEWLINK) continue;
        const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
        if (info->ifi_index != index_) continue;
        int attr_len = static_cast<int>(IFLA_PAYLOAD(h));
        for (auto* a = IFLA_RTA(info); RTA_OK(a, attr_len); a = RTA_NEXT(a, attr_len)) {
          if (a->rta_type == IFLA_OPERSTATE && *static_cast<const uint8_t*>(RTA_DATA(a)) == kOperUp)
            return true;
        }
      }
    }
  }

 private:
  const int index_;
  int fd_ = -1;
};

// A field "key=value" of a harness line.
std::string Field(const std::string& line, const std::string& key) {
  const std::string k = " " + key + "=";
  auto at = line.find(k);
  if (at == std::string::npos) return "";
  at += k.size();
  return line.substr(at, line.find(' ', at) - at);
}

class StackKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("OXA_NETNS")) SkipRow("not inside the test namespace wrapper");
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) SkipRow(std::string("this machine refuses /dev/net/tun: ") + strerror(errno));
    close(fd);
    if (RunProgram({"ip", "tuntap", "add", "dev", "oxs0", "mode", "tun"}) != 0)
      SkipRow("cannot create a TUN device in the namespace");
    ASSERT_EQ(RunProgram({"ip", "addr", "add", "10.8.1.6", "peer", "10.8.1.5", "dev", "oxs0"}), 0);
    ASSERT_EQ(RunProgram({"ip", "link", "set", "oxs0", "up"}), 0);
    ASSERT_EQ(RunProgram({"ip", "route", "add", "0.0.0.0/1", "dev", "oxs0"}), 0);
    ASSERT_EQ(RunProgram({"ip", "route", "add", "128.0.0.0/1", "dev", "oxs0"}), 0);
    std::string why;
    ASSERT_TRUE(capture.Start("oxs0", &why)) << why;
  }
  // Packets of the capture so far that |match| accepts.
  std::vector<Captured> Captures(const std::function<bool(const Captured&)>& match) const {
    std::vector<Captured> out;
    for (Captured& c : capture.Packets())
      if (match(c)) out.push_back(std::move(c));
    return out;
  }

  tcpip_test::TunCapture capture;

  void TearDown() override {
    capture.Stop();
    RunProgram({"ip", "tuntap", "del", "dev", "oxs0", "mode", "tun"});
  }

  std::unique_ptr<HarnessProcess> StartHarness(const std::vector<std::string>& args) {
    LinkUpWatch link("oxs0");
    auto h = std::make_unique<HarnessProcess>(args);
    EXPECT_TRUE(h->WaitLine("stack-harness ready tun=oxs0").has_value());
    EXPECT_TRUE(link.Wait(std::chrono::seconds(10))) << "oxs0 never came up for sending";
    return h;
  }

  // |timeout_s| bounds each send and receive (a lossy row waits out
  // retransmissions of one second and more).
  static int Connect(const char* addr, uint16_t port, int rcvbuf = 0, int timeout_s = 10) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    timeval tv{timeout_s, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, addr, &sa.sin_addr);
    if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
      close(s);
      return -1;
    }
    return s;
  }

  static std::vector<uint8_t> Random(size_t n, unsigned seed) {
    std::vector<uint8_t> v(n);
    std::mt19937_64 rng(seed);
    for (size_t i = 0; i < n; i += 8) {
      uint64_t x = rng();
      std::memcpy(v.data() + i, &x, std::min<size_t>(8, n - i));
    }
    return v;
  }

  // Reads until end of stream or error; false on an error other than EOF.
  static bool ReadAll(int s, std::vector<uint8_t>* out, int* err = nullptr) {
    uint8_t buf[65536];
    for (;;) {
      ssize_t n = recv(s, buf, sizeof(buf), 0);
      if (n == 0) return true;
      if (n < 0) {
        if (err) *err = errno;
        return false;
      }
      out->insert(out->end(), buf, buf + n);
    }
  }

  // Sends |data| to 203.0.113.5:443 and reads the echo until the end.
  static std::vector<uint8_t> EchoThrough(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> back;
    int s = Connect("203.0.113.5", 443);
    EXPECT_GE(s, 0);
    if (s < 0) return back;
    std::thread reader([&] { ReadAll(s, &back); });
    EXPECT_TRUE(SendAll(s, data));
    shutdown(s, SHUT_WR);
    reader.join();
    close(s);
    return back;
  }

  static bool SendAll(int s, const std::vector<uint8_t>& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = send(s, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
};

using StackKernelTcpTest = StackKernelTest;
// The bulk rows' suite: named apart in the full run, so that CTest keeps
// the two runs' cases apart.
#ifdef OXA_STACK_KERNEL_FULL
#define BULK_SUITE StackKernelFullTcpTest
#else
#define BULK_SUITE StackKernelTcpTest
#endif
using BULK_SUITE = StackKernelTest;
using StackKernelUdpTest = StackKernelTest;

// The rows that do not move bulk data run only in the default run.
#ifndef OXA_STACK_KERNEL_FULL
TEST_F(StackKernelTcpTest, AnyAddressIsAnsweredWithOnlyTheMssOption) {
  auto h = StartHarness({"--tcp", "echo"});
  struct Row {
    const char* addr;
    uint16_t port;
  } rows[] = {{"203.0.113.5", 443}, {"198.51.100.20", 443}, {"10.1.2.3", 80}};
  for (const Row& r : rows) {
    int s = Connect(r.addr, r.port);
    ASSERT_GE(s, 0) << r.addr;
    tcp_info info{};
    socklen_t len = sizeof(info);
    ASSERT_EQ(getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &len), 0);
    // The kernel saw no timestamps, selective ACK or window scaling, and
    // our MSS of 1460.
    EXPECT_EQ(info.tcpi_options & (TCPI_OPT_TIMESTAMPS | TCPI_OPT_SACK | TCPI_OPT_WSCALE), 0)
        << r.addr;
    EXPECT_EQ(info.tcpi_snd_mss, 1460u) << r.addr;
    sockaddr_in local{};
    socklen_t llen = sizeof(local);
    getsockname(s, reinterpret_cast<sockaddr*>(&local), &llen);
    ASSERT_TRUE(SendAll(s, {'h', 'i'}));
    uint8_t back[2];
    ASSERT_EQ(recv(s, back, 2, MSG_WAITALL), 2);
    shutdown(s, SHUT_WR);
    std::vector<uint8_t> rest;
    EXPECT_TRUE(ReadAll(s, &rest));
    close(s);
    const std::string want_local = std::string(r.addr) + ":" + std::to_string(r.port);
    auto line = h->WaitLine("stack-harness tcp ", " local=" + want_local + " ");
    ASSERT_TRUE(line) << r.addr;
    EXPECT_EQ(Field(*line, "remote"), "10.8.1.6:" + std::to_string(ntohs(local.sin_port)));
    EXPECT_EQ(Field(*line, "end"), "close");
  }
  EXPECT_EQ(h->Quit(), 0);
  capture.Stop();
  // The capture's SYN-ACKs: one per destination, only MSS 1460.
  auto syn_acks = Captures([](const Captured& c) {
    return c.from_stack && c.tcp && (c.tcp->flags & (tcpip_test::kSyn | tcpip_test::kAck)) ==
                                        (tcpip_test::kSyn | tcpip_test::kAck);
  });
  ASSERT_EQ(syn_acks.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto& t = *syn_acks[i].tcp;
    EXPECT_EQ(tcpip_test::AddrText(t.ip.src), rows[i].addr);
    EXPECT_EQ(t.sport, rows[i].port);
    EXPECT_EQ(t.options, (tcpip_test::Bytes{2, 4, 0x05, 0xb4}));
    EXPECT_EQ(t.window, 65535);
    EXPECT_EQ(t.ip.ttl, 255);
    EXPECT_TRUE(syn_acks[i].checksums_ok);
  }
}

#endif  // OXA_STACK_KERNEL_FULL

TEST_F(BULK_SUITE, DataBothWaysArrivesWhole) {
  const size_t kBytes = kBulkBytes;
  const std::vector<uint8_t> data = Random(kBytes, 1);
  const std::string sent_hash = Sha256Hex(data);
  {
    auto h = StartHarness({"--tcp", "echo"});
    const std::vector<uint8_t> back = EchoThrough(data);
    EXPECT_EQ(back.size(), kBytes);
    EXPECT_EQ(Sha256Hex(back), sent_hash);
    auto line = h->WaitLine("stack-harness tcp ");
    ASSERT_TRUE(line);
    EXPECT_EQ(Field(*line, "in_sha256"), sent_hash);
    EXPECT_EQ(Field(*line, "out_sha256"), sent_hash);
    EXPECT_EQ(h->Quit(), 0);
    auto stats = h->WaitLine("stack-harness stats");
    ASSERT_TRUE(stats);
    // The kernel hands the TUN complete checksums, and so do we.
    EXPECT_EQ(Field(*stats, "bad_checksum"), "0");
    capture.Stop();
    const auto counts = capture.counts();
    EXPECT_GT(counts.ipv4[0], 1000u);
    EXPECT_GT(counts.ipv4[1], 1000u);
    EXPECT_EQ(counts.bad_checksums[0], 0u) << "from the kernel";
    EXPECT_EQ(counts.bad_checksums[1], 0u) << "from our stack";
  }
  {
    auto h = StartHarness({"--tcp", "sink"});
    int s = Connect("198.51.100.20", 8080);
    ASSERT_GE(s, 0);
    ASSERT_TRUE(SendAll(s, data));
    shutdown(s, SHUT_WR);
    std::vector<uint8_t> none;
    EXPECT_TRUE(ReadAll(s, &none));
    close(s);
    auto line = h->WaitLine("stack-harness tcp ");
    ASSERT_TRUE(line);
    EXPECT_EQ(Field(*line, "in"), std::to_string(kBytes));
    EXPECT_EQ(Field(*line, "in_sha256"), sent_hash);
  }
  {
    auto h = StartHarness({"--tcp", "source=" + std::to_string(kBytes)});
    int s = Connect("10.1.2.3", 80);
    ASSERT_GE(s, 0);
    std::vector<uint8_t> got;
    EXPECT_TRUE(ReadAll(s, &got));
    close(s);
    EXPECT_EQ(got.size(), kBytes);
    auto line = h->WaitLine("stack-harness tcp ");
    ASSERT_TRUE(line);
    EXPECT_EQ(Field(*line, "out_sha256"), Sha256Hex(got));
    EXPECT_EQ(Field(*line, "end"), "close");
  }
}

TEST_F(BULK_SUITE, ReorderedPacketsBothWays) {
  const std::vector<uint8_t> data = Random(kReorderBytes, 2);
  auto h = StartHarness({"--tcp", "echo", "--reorder", "7"});
  EXPECT_EQ(Sha256Hex(EchoThrough(data)), Sha256Hex(data));
  ASSERT_TRUE(h->WaitLine("stack-harness tcp "));
  EXPECT_EQ(h->Quit(), 0);
  auto stats = h->WaitLine("stack-harness stats");
  ASSERT_TRUE(stats);
  EXPECT_GT(std::stoull(Field(*stats, "ooseq_queued")), 0u);
}

TEST_F(BULK_SUITE, LossBothWaysIsRepaired) {
  struct Row {
    const char* percent;
    size_t bytes;
  } rows[] = {{"1", kLossOneBytes}, {"5", kLossFiveBytes}};
  for (const Row& r : rows) {
    const std::vector<uint8_t> data = Random(r.bytes, 5);
    auto h = StartHarness({"--tcp", "echo", "--loss", r.percent});
    int s = Connect("203.0.113.5", 443, 0, 60);
    ASSERT_GE(s, 0) << r.percent;
    sockaddr_in local{};
    socklen_t llen = sizeof(local);
    getsockname(s, reinterpret_cast<sockaddr*>(&local), &llen);
    const uint16_t port = ntohs(local.sin_port);
    std::vector<uint8_t> back;
    std::thread reader([&] { ReadAll(s, &back); });
    ASSERT_TRUE(SendAll(s, data));
    // While the connection is still established, where `ss` lists it.
    const long ss_retrans = SsRetransmissions("203.0.113.5");
    shutdown(s, SHUT_WR);
    reader.join();
    tcp_info info{};
    socklen_t len = sizeof(info);
    getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &len);
    close(s);
    EXPECT_EQ(Sha256Hex(back), Sha256Hex(data)) << r.percent;
    // The kernel's own repairs, as its socket and `ss -ti` report them.
    EXPECT_GT(info.tcpi_total_retrans, 0u) << r.percent;
    EXPECT_GT(ss_retrans, 0) << r.percent;
    // Ours: a data segment in the capture again that began before the
    // furthest one already sent.
    capture.Stop();
    uint32_t furthest = 0;
    bool have = false;
    int ours = 0;
    for (const Captured& c : capture.Packets()) {
      if (!c.from_stack || !c.tcp || c.tcp->dport != port || c.payload_length == 0) continue;
      const uint32_t end = c.tcp->seq + static_cast<uint32_t>(c.payload_length);
      if (have && static_cast<int32_t>(c.tcp->seq - furthest) < 0) ++ours;
      if (!have || static_cast<int32_t>(end - furthest) > 0) furthest = end;
      have = true;
    }
    EXPECT_GT(ours, 0) << r.percent;
    std::string why;
    ASSERT_TRUE(capture.Start("oxs0", &why)) << why;
    auto line = h->WaitLine("stack-harness tcp ");
    ASSERT_TRUE(line);
    EXPECT_EQ(Field(*line, "in_sha256"), Sha256Hex(data));
  }
}

#ifndef OXA_STACK_KERNEL_FULL
TEST_F(StackKernelTcpTest, TheKernelsFullWindowIsProbedUntilItReadsAgain) {
  const size_t kBytes = 4u << 20;
  auto h = StartHarness({"--tcp", "source=" + std::to_string(kBytes)});
  int s = Connect("10.1.2.3", 80, 4096);
  ASSERT_GE(s, 0);
  sockaddr_in local{};
  socklen_t llen = sizeof(local);
  getsockname(s, reinterpret_cast<sockaddr*>(&local), &llen);
  const uint16_t port = ntohs(local.sin_port);
  // Not reading: the kernel's window closes and our stack waits, probing.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  int queued = 0;
  while (queued < 4096 && Clock::now() < deadline) {
    ioctl(s, FIONREAD, &queued);
    if (queued < 4096) poll(nullptr, 0, 20);
  }
  // Long enough for several probes at 1.5 s and 3 s.
  pollfd never{-1, 0, 0};
  poll(&never, 1, 5000);
  std::vector<uint8_t> got;
  EXPECT_TRUE(ReadAll(s, &got));
  close(s);
  EXPECT_EQ(got.size(), kBytes);
  auto line = h->WaitLine("stack-harness tcp ");
  ASSERT_TRUE(line);
  EXPECT_EQ(Field(*line, "out_sha256"), Sha256Hex(got));
  EXPECT_EQ(Field(*line, "end"), "close");
  // Our one-byte probes of the closed window: the first 1.5 s after the
  // last full segment, the next 3 s after it (500 ms ticks, so within a
  // tick each way, plus the loop's lateness).
  capture.Stop();
  std::vector<Clock::time_point> probes;
  Clock::time_point last_full{};
  for (const Captured& c : Captures(FromStack)) {
    if (!c.tcp || c.tcp->dport != port) continue;
    if (c.payload_length == 1) {
      probes.push_back(c.at);
    } else if (c.payload_length > 1 && probes.empty()) {
      last_full = c.at;
    }
  }
  ASSERT_GE(probes.size(), 2u);
  auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  const auto first = ms(probes[0] - last_full), second = ms(probes[1] - probes[0]);
  EXPECT_GE(first, 1000);
  EXPECT_LE(first, 2500);
  EXPECT_GE(second, 2500);
  EXPECT_LE(second, 4000);
}

TEST_F(StackKernelTcpTest, SilencedPeerIsAbortedAfterTwelveRetransmissions) {
  auto h = StartHarness({"--tcp", "source=1048576", "--clock-scale", "20"});
  int s = Connect("203.0.113.5", 443, 0, 100);
  ASSERT_GE(s, 0);
  uint8_t first[100];
  ASSERT_EQ(recv(s, first, sizeof(first), MSG_WAITALL), 100);
  // From now on nothing the kernel sends reaches the stack; the client keeps
  // reading, so its window stays open and only retransmissions can come.
  h->Command("deaf");
  std::vector<uint8_t> rest;
  std::thread reader([&] { ReadAll(s, &rest); });
  auto line = h->WaitLine("stack-harness tcp ", "", 100);
  ASSERT_TRUE(line);
  EXPECT_EQ(Field(*line, "end"), "abort");
  // No reset was sent: the kernel still has the connection.
  tcp_info info{};
  socklen_t len = sizeof(info);
  getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &len);
  EXPECT_EQ(info.tcpi_state, TCP_ESTABLISHED);
  shutdown(s, SHUT_RDWR);
  reader.join();
  close(s);
  // The capture holds the first unacknowledged segment 13 times: once and
  // 12 retransmissions; and no reset from us.
  capture.Stop();
  std::map<uint32_t, int> sent;
  int resets = 0;
  for (const Captured& c : Captures(FromStack)) {
    if (!c.tcp) continue;
    resets += (c.tcp->flags & tcpip_test::kRst) != 0;
    if (c.payload_length > 0) ++sent[c.tcp->seq];
  }
  int most = 0;
  for (const auto& [seq, times] : sent) most = std::max(most, times);
  EXPECT_EQ(most, 13);
  EXPECT_EQ(resets, 0);
}

TEST_F(StackKernelTcpTest, DelayedPathBothWays) {
  // 20 ms each way: a 40 ms round trip, so the 65,535-byte window sets the
  // pace and the delayed ACKs and retransmission timer see a real RTT.
  const std::vector<uint8_t> data = Random(2u << 20, 6);
  auto h = StartHarness({"--tcp", "echo", "--delay-ms", "20"});
  EXPECT_EQ(Sha256Hex(EchoThrough(data)), Sha256Hex(data));
  auto line = h->WaitLine("stack-harness tcp ");
  ASSERT_TRUE(line);
  EXPECT_EQ(Field(*line, "end"), "close");
}

TEST_F(StackKernelTcpTest, ClosingWithUnreadDataResetsTheClient) {
  auto h = StartHarness({"--tcp", "hold"});
  int s = Connect("203.0.113.5", 443);
  ASSERT_GE(s, 0);
  ASSERT_TRUE(SendAll(s, Random(10000, 3)));
  // The bytes have reached the stack once the kernel has them acknowledged.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  for (int unacked = 1; unacked > 0 && Clock::now() < deadline;) {
    tcp_info info{};
    socklen_t len = sizeof(info);
    getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &len);
    unacked = static_cast<int>(info.tcpi_unacked);
    if (unacked > 0) poll(nullptr, 0, 10);
  }
  h->Command("close 1");
  uint8_t b;
  errno = 0;
  EXPECT_EQ(recv(s, &b, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  close(s);
  auto line = h->WaitLine("stack-harness tcp ");
  ASSERT_TRUE(line);
  EXPECT_EQ(Field(*line, "end"), "close");
  capture.Stop();
  EXPECT_EQ(Captures([](const Captured& c) {
              return c.from_stack && c.tcp && (c.tcp->flags & tcpip_test::kRst);
            }).size(),
            1u);
}

TEST_F(StackKernelTcpTest, OurFullWindowIsProbedAndOpensOnRelease) {
  auto h = StartHarness({"--tcp", "hold"});
  int s = Connect("203.0.113.5", 443);
  ASSERT_GE(s, 0);
  const std::vector<uint8_t> data = Random(1u << 20, 4);
  std::thread writer([&] {
    EXPECT_TRUE(SendAll(s, data));
    shutdown(s, SHUT_WR);
  });
  // Our window closes at 65,535 bytes: the kernel holds the rest with
  // nothing in flight (our window is 0), and probing keeps the connection.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  tcp_info info{};
  int queued = 0;
  bool stalled = false;
  while (!stalled && Clock::now() < deadline) {
    socklen_t len = sizeof(info);
    getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &len);
    ioctl(s, SIOCOUTQ, &queued);
    stalled = queued > 0 && info.tcpi_unacked == 0;
    if (!stalled) poll(nullptr, 0, 20);
  }
  ASSERT_TRUE(stalled) << "queued " << queued << " unacked " << info.tcpi_unacked;
  EXPECT_EQ(info.tcpi_state, TCP_ESTABLISHED);
  // Our ACKs fell to window 0, and the kernel's probes of it are answered.
  auto zero_window = [](const Captured& c) {
    return c.from_stack && c.tcp && (c.tcp->flags & tcpip_test::kAck) && c.tcp->window == 0 &&
           !(c.tcp->flags & (tcpip_test::kSyn | tcpip_test::kRst));
  };
  EXPECT_TRUE(capture.WaitFor(zero_window, std::chrono::seconds(5)));
  h->Command("release 1");
  writer.join();
  std::vector<uint8_t> none;
  EXPECT_TRUE(ReadAll(s, &none));
  close(s);
  auto line = h->WaitLine("stack-harness tcp ");
  ASSERT_TRUE(line);
  EXPECT_EQ(Field(*line, "in_sha256"), Sha256Hex(data));
  // The release shows as a window update: an ACK with an open window after
  // the last closed one.
  capture.Stop();
  const auto packets = capture.Packets();
  size_t last_zero = packets.size();
  for (size_t i = 0; i < packets.size(); ++i)
    if (zero_window(packets[i])) last_zero = i;
  ASSERT_LT(last_zero, packets.size());
  bool opened = false;
  for (size_t i = last_zero + 1; i < packets.size() && !opened; ++i)
    opened = packets[i].from_stack && packets[i].tcp && packets[i].tcp->window > 0;
  EXPECT_TRUE(opened);
}

TEST_F(StackKernelTcpTest, SegmentWithABadChecksumIsDropped) {
  auto h = StartHarness({"--tcp", "echo"});
  // The kernel may drop what it sends on a TUN device for a moment after a
  // reader attaches (until it activates the device's queue); one good
  // connection first, which retransmits through that, makes the device
  // carry the single raw segment below.
  int warm = Connect("203.0.113.5", 443);
  ASSERT_GE(warm, 0);
  close(warm);
  int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  ASSERT_GE(raw, 0);
  auto syn = tcpip_test::BuildTcp({.src = tcpip_test::Addr("10.8.1.6"),
                                   .dst = tcpip_test::Addr("203.0.113.5"), .sport = 40000,
                                   .dport = 443, .seq = 1, .flags = tcpip_test::kSyn,
                                   .bad_checksum = true});
  sockaddr_in to{};
  to.sin_family = AF_INET;
  inet_pton(AF_INET, "203.0.113.5", &to.sin_addr);
  ASSERT_EQ(sendto(raw, syn.data(), syn.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
            static_cast<ssize_t>(syn.size()));
  close(raw);
  ASSERT_TRUE(capture.WaitFor(
      [](const Captured& c) { return !c.from_stack && c.tcp && c.tcp->sport == 40000; },
      std::chrono::seconds(5)));
  // A good connection after it shows the stack went on; no SYN-ACK came
  // for the bad one (the kernel would have reset port 40000's stray reply).
  int s = Connect("203.0.113.5", 443);
  ASSERT_GE(s, 0);
  close(s);
  ASSERT_TRUE(h->WaitLine("stack-harness tcp "));
  EXPECT_EQ(h->Quit(), 0);
  auto stats = h->WaitLine("stack-harness stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(Field(*stats, "bad_checksum"), "1");
  capture.Stop();
  EXPECT_TRUE(Captures([](const Captured& c) {
                return c.from_stack && c.tcp && c.tcp->dport == 40000;
              }).empty());
}

TEST_F(StackKernelUdpTest, EachFlowGetsItsOwnEchoes) {
  auto h = StartHarness({"--tcp", "echo", "--udp", "echo"});
  int a = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int b = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  for (int s : {a, b}) setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in la{}, lb{}, to{};
  la.sin_family = lb.sin_family = to.sin_family = AF_INET;
  inet_pton(AF_INET, "10.8.1.6", &la.sin_addr);
  lb.sin_addr = la.sin_addr;
  la.sin_port = htons(5000);
  lb.sin_port = htons(5001);
  ASSERT_EQ(bind(a, reinterpret_cast<sockaddr*>(&la), sizeof(la)), 0);
  ASSERT_EQ(bind(b, reinterpret_cast<sockaddr*>(&lb), sizeof(lb)), 0);
  inet_pton(AF_INET, "198.51.100.7", &to.sin_addr);
  to.sin_port = htons(123);
  for (int round = 0; round < 3; ++round) {
    const std::string ma = "from a " + std::to_string(round), mb = "from b " + std::to_string(round);
    ASSERT_EQ(sendto(a, ma.data(), ma.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(ma.size())) << strerror(errno);
    ASSERT_EQ(sendto(b, mb.data(), mb.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(mb.size())) << strerror(errno);
    for (auto [s, want] : {std::pair{a, ma}, std::pair{b, mb}}) {
      char buf[2048];
      sockaddr_in from{};
      socklen_t flen = sizeof(from);
      ssize_t n = recvfrom(s, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &flen);
      ASSERT_EQ(n, static_cast<ssize_t>(want.size())) << want << ": " << strerror(errno);
      EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), want);
      EXPECT_EQ(from.sin_addr.s_addr, to.sin_addr.s_addr);
      EXPECT_EQ(from.sin_port, htons(123));
    }
  }
  // A datagram above the device's MTU goes back in fragments, which the
  // kernel reassembles whole. Our stack drops fragments it is sent, so the
  // kernel's side of the device is raised to carry the request whole; the
  // harness keeps fragmenting at the 1,500 bytes it read at its start.
  ASSERT_EQ(RunProgram({"ip", "link", "set", "oxs0", "mtu", "9000"}), 0);
  const std::vector<uint8_t> big = Random(4000, 7);
  ASSERT_EQ(sendto(a, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
            4000);
  std::vector<uint8_t> whole(8000);
  ASSERT_EQ(recv(a, whole.data(), whole.size(), 0), 4000) << strerror(errno);
  whole.resize(4000);
  EXPECT_EQ(whole, big);
  close(a);
  close(b);
  EXPECT_TRUE(h->WaitLine("stack-harness udp ", "remote=10.8.1.6:5000"));
  EXPECT_TRUE(h->WaitLine("stack-harness udp ", "remote=10.8.1.6:5001"));

  capture.Stop();
  const auto ours = Captures(FromStack);
  int echoes = 0, fragments = 0, last_fragments = 0;
  for (const Captured& c : ours) {
    EXPECT_NE(c.ip.proto, 1) << "ICMP from our stack";
    EXPECT_TRUE(c.checksums_ok);
    if (c.fragment) {
      ++fragments;
      EXPECT_EQ(c.ip.src, tcpip_test::Addr("198.51.100.7"));
      if (!(c.ip.frag & 0x2000)) ++last_fragments;
      else EXPECT_EQ((c.length - c.ip.ihl * 4u) % 8, 0u);
      continue;
    }
    if (!c.udp) continue;
    ++echoes;
    EXPECT_EQ(c.udp->ip.src, tcpip_test::Addr("198.51.100.7"));
    EXPECT_EQ(c.udp->sport, 123);
    EXPECT_TRUE(c.udp->dport == 5000 || c.udp->dport == 5001);
  }
  EXPECT_EQ(echoes, 6);
  EXPECT_GE(fragments, 3);  // 4,008 bytes of UDP over a 1,500-byte MTU
  EXPECT_EQ(last_fragments, 1);
}

TEST_F(StackKernelUdpTest, EchoRequestsGetNoReply) {
  auto h = StartHarness({"--tcp", "echo"});
  int icmp = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  ASSERT_GE(icmp, 0);
  uint8_t echo[8] = {8, 0, 0, 0, 0x12, 0x34, 0, 1};
  const uint16_t sum = tcpip_test::PlainChecksum(echo, sizeof(echo));
  echo[2] = static_cast<uint8_t>(sum >> 8);
  echo[3] = static_cast<uint8_t>(sum);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  inet_pton(AF_INET, "10.1.2.3", &to.sin_addr);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(sendto(icmp, echo, sizeof(echo), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 8);
  pollfd p{icmp, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 1000), 0);  // a reply would be here long before
  close(icmp);
  EXPECT_EQ(h->Quit(), 0);
  auto stats = h->WaitLine("stack-harness stats");
  ASSERT_TRUE(stats);
  EXPECT_EQ(Field(*stats, "tx"), "0");
  // The requests crossed the device; nothing came back.
  capture.Stop();
  EXPECT_EQ(Captures([](const Captured& c) { return !c.from_stack && c.ip.proto == 1; }).size(),
            3u);
  EXPECT_TRUE(Captures(FromStack).empty());
}

#endif  // OXA_STACK_KERNEL_FULL

}  // namespace
