/*
 * Runs a user-space TCP/IP stack on a TUN device and attaches small test applications to its
 * connections. A reader thread takes IPv4 packets from the device, gives TCP ones to the stack
 * module and posts UDP ones to the stack thread; the stack's output returns through OutputIpPacket
 * to the same device. Optional loss and reordering act on both directions. Flows and UDP sockets
 * belong to the stack thread, so commands and teardown are posted there. Start must succeed before
 * commands that post tasks, and Stop ends the reader before it takes the stack down.
 */
#include "stack_harness.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <atomic>
#include <map>
#include <random>
#include <mutex>
#include <thread>
#include <tuple>

#include "base/bind.h"
#include "base/message_loop.h"
#include "base/thread.h"
#include "base/time.h"
#include "base/waitable_event.h"
#include "vpn/flow_session.h"
#include "vpn/stack/stack_module_interface.h"
#include "vpn/stack/stack_ts_tcp_socket.h"
#include "vpn/stack/stack_udp_socket.h"
#include "vpn/tcpip/core/stack_state.h"
#include "vpn/tcpip/core/tcp.h"
#include "vpn/tcpip/port/sys_arch.h"
#include "vpn/vpn_data.h"

namespace stack_harness {

namespace {

// ScaledClock is a plain function without arguments, so its factor lives here and is shared by the
// whole process. Start sets it before the stack thread exists.
int g_clock_scale = 1;

uint64_t ScaledClock() {
  return static_cast<uint64_t>(base::TimeTicks::Now().ToInternalValue()) *
         static_cast<uint64_t>(g_clock_scale);
}

std::string Hex(const unsigned char* b, unsigned n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

// Running digest over one direction of a flow. Final ends it, so it may be called once and no
// Update may follow.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  void Update(const uint8_t* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string Final() {
    unsigned char md[32];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_, md, &n);
    return Hex(md, n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

bool ParseOptions(int argc, char** argv, Options* o, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Runs only after the option's name has matched, so i moves past a value just once. An option
    // at the end without a value falls through to the last branch's error.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--tun" && value(&v)) {
      o->tun = v;
    } else if (a == "--tcp" && value(&v)) {
      if (v.rfind("source=", 0) == 0) {
        o->tcp = "source";
        o->source_bytes = std::strtoull(v.c_str() + 7, nullptr, 10);
      } else if (v == "echo" || v == "sink" || v == "hold") {
        o->tcp = v;
      } else {
        *error = "unknown --tcp application " + v;
        return false;
      }
    } else if (a == "--udp" && value(&v)) {
      if (v != "echo") {
        *error = "unknown --udp application " + v;
        return false;
      }
      o->udp_echo = true;
    } else if (a == "--reorder" && value(&v)) {
      o->reorder = std::atoi(v.c_str());
    } else if (a == "--loss" && value(&v)) {
      o->loss_percent = std::atof(v.c_str());
    } else if (a == "--clock-scale" && value(&v)) {
      // Zero, negative and non-numeric values become 1, so stack time can't stop or run backwards.
      o->clock_scale = std::max(1, std::atoi(v.c_str()));
    } else {
      *error = "unknown or incomplete argument " + a;
      return false;
    }
  }
  if (o->tun.empty()) {
    *error = "--tun NAME is required";
    return false;
  }
  return true;
}

// Acts as the stack's packet writer and as the delegate of its UDP sockets. State without a lock
// is kept to the one thread named beside it.
struct Harness::Impl : public net::VpnPacketOutputIf, public net::StackUdpSocketDelegate {
  class Flow;

  Options options;
  std::function<void(const std::string&)> line;
  std::mutex line_lock;
  int tun_fd = -1;
  // An eventfd that wakes the reader, which otherwise waits in poll without a timeout.
  int stop_fd = -1;
  std::thread reader;
  base::Thread stack_thread{"stack thread"};
  std::unique_ptr<net::StackModuleInterface> module;
  std::map<int32_t, std::shared_ptr<Flow>> flows;  // stack thread
  using FourTuple = std::tuple<uint32_t, uint16_t, uint32_t, uint16_t>;
  std::map<FourTuple, net::StackUdpSocket*> udp;  // stack thread
  // Second index to the same sockets, because ReadStackSocket is given only an id. Teardown
  // deletes them through udp alone.
  std::map<int32_t, net::StackUdpSocket*> udp_by_id;
  int32_t next_udp_id = 1;
  // Needs no atomic: Stop joins the reader before Teardown prints the count.
  uint64_t rx = 0;  // reader thread
  std::atomic<bool> deaf{false};
  // One generator per thread avoids a lock, and the fixed seeds repeat the same sequence of draws
  // on each run.
  std::mt19937_64 loss_in{1}, loss_out{2};  // reader thread, stack thread

  bool Lose(std::mt19937_64& rng) {
    if (options.loss_percent <= 0) return false;
    // The draw lies in [0, 100), so 100 percent drops everything; at 0 no number is drawn at all.
    return std::uniform_real_distribution<double>(0, 100)(rng) < options.loss_percent;
  }
  uint64_t tx = 0;  // stack thread
  std::vector<uint8_t> held_out;  // stack thread, reordering
  uint64_t out_count = 0;

  void Print(const std::string& text) {
    std::lock_guard<std::mutex> hold(line_lock);
    line(text);
  }

  void WriteTun(const uint8_t* p, size_t n) {
    ++tx;
    if (::write(tun_fd, p, n) < 0 && errno != EAGAIN) {
      // The device is gone or the packet is refused: the peer retransmits.
    }
  }

  // Stack thread.
  void OutputIpPacket(std::shared_ptr<net::VpnData> packet) override {
    if (Lose(loss_out)) return;
    if (options.reorder > 0) {
      // The counter advances only while nothing is held. With reorder 3, packets 1 to 8 leave as 1
      // 2 4 3 5 6 8 7. A held packet waits until another one is sent.
      if (held_out.empty() && ++out_count % static_cast<uint64_t>(options.reorder) == 0) {
        held_out.assign(packet->data(), packet->data() + packet->length());
        return;
      }
      WriteTun(packet->data(), packet->length());
      if (!held_out.empty()) {
        WriteTun(held_out.data(), held_out.size());
        held_out.clear();
      }
      return;
    }
    WriteTun(packet->data(), packet->length());
  }

  void ReadStackSocket(int32_t id, std::shared_ptr<net::VpnData> data, const std::string&,
                       uint16_t) override {
    auto it = udp_by_id.find(id);
    if (it != udp_by_id.end() && options.udp_echo) it->second->SendData(data);
  }

  void HandleUdp(std::shared_ptr<net::VpnData> packet) {
    const uint8_t* b = packet->data();
    // The header length is counted in 4-byte words: a first byte of 0x45 gives 5 * 4 = 20. Options
    // move the ports further back, so the ports are read relative to ihl.
    const size_t ihl = (b[0] & 0xF) * 4u;
    if (packet->length() < ihl + 8) return;
    uint32_t src, dst;
    std::memcpy(&src, b + 12, 4);
    std::memcpy(&dst, b + 16, 4);
    const uint16_t sport = static_cast<uint16_t>(b[ihl] << 8 | b[ihl + 1]);
    const uint16_t dport = static_cast<uint16_t>(b[ihl + 2] << 8 | b[ihl + 3]);
    FourTuple key{src, sport, dst, dport};
    auto it = udp.find(key);
    if (it == udp.end()) {
      char s[32], d[32];
      inet_ntop(AF_INET, &src, s, sizeof(s));
      inet_ntop(AF_INET, &dst, d, sizeof(d));
      net::FlowSession session(d, dport, s, sport);
      const int32_t id = next_udp_id++;
      net::StackUdpSocket* socket = net::StackUdpSocket::CreateSocket(id, this, session);
      // This datagram is dropped, and the next one with the same addresses and ports tries again
      // under a new id.
      if (!socket) return;
      // Both maps are filled before the packet goes in, as ReadStackSocket echoes only for an id
      // it can find.
      it = udp.emplace(key, socket).first;
      udp_by_id[id] = socket;
      Print("stack-harness udp local=" + std::string(d) + ":" + std::to_string(dport) +
            " remote=" + s + ":" + std::to_string(sport));
    }
    it->second->WriteDataIn(packet);
  }

  // Reader thread.
  void Deliver(const uint8_t* p, size_t n) {
    // 20 bytes is the shortest IPv4 header, which also covers the fixed offsets HandleUdp reads.
    // Byte 9 is the protocol: 6 for TCP, 17 for UDP; others are dropped.
    if (n < 20 || (p[0] >> 4) != 4) return;
    if (deaf.load(std::memory_order_relaxed) || Lose(loss_in)) return;
    auto data = std::make_shared<net::VpnData>(p, static_cast<uint32_t>(n), true);
    if (p[9] == 6) {
      module->ProcessPacketIn(std::move(data));
    } else if (p[9] == 17 && options.udp_echo) {
      // Posted because the UDP maps belong to the stack thread. The raw pointer stays valid since
      // Stop joins the reader, then waits for a Teardown queued behind these tasks.
      stack_thread.task_runner()->PostTask(
          FROM_HERE, base::BindOnce(&Impl::HandleUdp, base::Unretained(this), std::move(data)));
    }
  }

  void ReadLoop() {
    std::vector<uint8_t> buf(65536), held;
    uint64_t count = 0;
    for (;;) {
      pollfd fds[2] = {{tun_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) {
        // An error or hangup with nothing to read ends the loop, as poll would otherwise return at
        // once forever.
        if (fds[0].revents) return;
        continue;
      }
      ssize_t n = ::read(tun_fd, buf.data(), buf.size());
      if (n <= 0) continue;
      ++rx;
      if (options.reorder > 0) {
        // Same scheme as in OutputIpPacket. The held packet is copied because the next read
        // overwrites buf.
        if (held.empty() && ++count % static_cast<uint64_t>(options.reorder) == 0) {
          held.assign(buf.begin(), buf.begin() + n);
          continue;
        }
        Deliver(buf.data(), static_cast<size_t>(n));
        if (!held.empty()) {
          Deliver(held.data(), held.size());
          held.clear();
        }
        continue;
      }
      Deliver(buf.data(), static_cast<size_t>(n));
    }
  }

  // Erasing drops what may be the last reference to a Flow whose End is still running, hence the
  // posted task.
  void EndFlow(int32_t id) {
    // After the socket's own call has returned.
    stack_thread.task_runner()->PostTask(
        FROM_HERE, base::BindOnce([](Impl* self, int32_t fid) { self->flows.erase(fid); },
                                  base::Unretained(this), id));
  }

  std::shared_ptr<net::TSTCPSocketDelegate> MakeFlow(const std::shared_ptr<net::TSTCPSocket>& s);
  void Teardown(base::WaitableEvent* done);
};

// The application on one TCP connection. It counts and hashes both directions, decides when the
// receive window reopens and when to close, and prints a single result line at the end.
class Harness::Impl::Flow : public net::TSTCPSocketDelegate,
                            public std::enable_shared_from_this<Flow> {
 public:
  Flow(Impl* h, std::shared_ptr<net::StackTSTCPSocket> socket)
      : h_(h), socket_(std::move(socket)), rng_(0x9E3779B97F4A7C15ull ^ socket_->id()) {
    socket_->set_delegate(this);
    remaining_ = h_->options.tcp == "source" ? h_->options.source_bytes : 0;
  }
  ~Flow() override {
    // The socket may outlive the flow and holds only a raw pointer to it.
    socket_->set_delegate(nullptr);
  }

  void Begin() {
    if (h_->options.tcp == "source") Pump();
  }

  void localDidClose(net::TSTCPSocket*) override {
    // Closing is left to MaybeClose, since an echo may still have bytes to send back.
    fin_ = true;
    MaybeClose();
  }
  void socketDidReset(net::TSTCPSocket*) override { End("reset"); }
  void socketDidAbort(net::TSTCPSocket*) override { End("abort"); }
  void socketDidClose(net::TSTCPSocket*) override { End("close"); }

  void didReadData(std::shared_ptr<net::VpnData> data, net::TSTCPSocket*) override {
    const uint32_t n = data->length();
    in_ += n;
    in_hash_.Update(data->data(), n);
    const std::string& app = h_->options.tcp;
    // Echo gives window back only as its copies go out, hold only on Release, and sink and source
    // at once. This lets a slow receiver on the device side throttle its own sending.
    if (app == "echo") {
      Write(std::move(data));
      unreleased_ += n;
    } else if (app == "hold" && !released_) {
      unreleased_ += n;
    } else {
      socket_->updateRxWindow(n);
    }
  }

  void didWriteData(uint32_t length, net::TSTCPSocket*) override {
    // Both min calls keep the unsigned counters from wrapping. If an echo has read 1000 bytes and
    // 600 are reported here, 400 stay unacked and the window opens by 600.
    unacked_ -= std::min<uint64_t>(unacked_, length);
    if (h_->options.tcp == "echo") {
      // What has gone back out makes room for more from the device.
      const uint32_t release = std::min<uint64_t>(unreleased_, length);
      unreleased_ -= release;
      socket_->updateRxWindow(release);
    }
    Pump();
    MaybeClose();
  }

  // From now on a held flow releases what it reads, as a sink does.
  void Release() {
    released_ = true;
    // Returns everything withheld in one step. Clearing the counter means a second release, or a
    // later didWriteData, doesn't open the window for the same bytes again.
    const uint32_t n = static_cast<uint32_t>(unreleased_);
    unreleased_ = 0;
    socket_->updateRxWindow(n);
  }
  void Close() { socket_->close(); }

 private:
  void Write(std::shared_ptr<net::VpnData> data) {
    // Counted and hashed first, because writeData takes the buffer over.
    out_ += data->length();
    unacked_ += data->length();
    out_hash_.Update(data->data(), data->length());
    socket_->writeData(std::move(data));
  }

  void Pump() {
    // Queues chunks until 256 KiB is pending, and didWriteData calls again as that drains. A
    // source of 100000 bytes goes out as chunks of 65535 and 34465.
    while (remaining_ > 0 && socket_->isOpen() && socket_->pending_bytes() < (256u << 10)) {
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(remaining_, 65535));
      auto chunk = std::make_shared<net::VpnData>(n);
      for (uint32_t i = 0; i < n; ++i) {
        // A xorshift generator seeded from the socket id, so a given id sends the same bytes on
        // every run.
        rng_ ^= rng_ << 13;
        rng_ ^= rng_ >> 7;
        rng_ ^= rng_ << 17;
        chunk->data()[i] = static_cast<uint8_t>(rng_);
      }
      remaining_ -= n;
      Write(std::move(chunk));
    }
  }

  void MaybeClose() {
    if (closing_ || !socket_->isOpen()) return;
    const std::string& app = h_->options.tcp;
    const bool sent_all = unacked_ == 0 && remaining_ == 0;
    // A source closes once all is sent, without waiting for the peer. Echo and sink also need the
    // peer's end; hold closes on that alone, even with window still withheld.
    if ((app == "source" && sent_all) || (fin_ && sent_all && app != "hold") ||
        (fin_ && app == "hold")) {
      closing_ = true;
      socket_->close();
    }
  }

  void End(const char* how) {
    // More than one end callback may arrive, but the digests can be finished only once.
    if (ended_) return;
    ended_ = true;
    h_->Print("stack-harness tcp id=" + std::to_string(socket_->id()) + " local=" +
              socket_->destinationHost() + ":" + std::to_string(socket_->destinationPort()) +
              " remote=" + socket_->sourceHost() + ":" + std::to_string(socket_->sourcePort()) +
              " in=" + std::to_string(in_) + " out=" + std::to_string(out_) +
              " in_sha256=" + in_hash_.Final() + " out_sha256=" + out_hash_.Final() +
              " end=" + how);
    h_->EndFlow(socket_->id());
  }

  Impl* h_;
  std::shared_ptr<net::StackTSTCPSocket> socket_;
  uint64_t rng_;
  uint64_t remaining_ = 0;
  uint64_t in_ = 0, out_ = 0, unacked_ = 0, unreleased_ = 0;
  Sha256 in_hash_, out_hash_;
  bool fin_ = false, closing_ = false, ended_ = false, released_ = false;
};

std::shared_ptr<net::TSTCPSocketDelegate> Harness::Impl::MakeFlow(
    const std::shared_ptr<net::TSTCPSocket>& s) {
  auto socket = std::dynamic_pointer_cast<net::StackTSTCPSocket>(s);
  auto flow = std::make_shared<Flow>(this, socket);
  // The map's reference lets commands find the flow by id. The task below holds one too, so the
  // flow outlives an early EndFlow until Begin has run.
  flows[socket->id()] = flow;
  // Writing starts once the stack is done with the handshake's segment.
  stack_thread.task_runner()->PostTask(
      FROM_HERE, base::BindOnce(&Flow::Begin, std::weak_ptr<Flow>(flow).lock()));
  return flow;
}

void Harness::Impl::Teardown(base::WaitableEvent* done) {
  const net::tcpip::stack_stats_t& st = net::tcpip::stack_stats();
  // Flows go first, which detaches them from their sockets; connections still open then print no
  // result line from here. The stats come after the module is gone, so packets it sends on the way
  // down still count in tx.
  flows.clear();
  for (auto& [key, socket] : udp) delete socket;
  udp.clear();
  udp_by_id.clear();
  module.reset();
  Print("stack-harness stats rx=" + std::to_string(rx) + " tx=" + std::to_string(tx) +
        " bad_checksum=" + std::to_string(st.bad_checksum) +
        " ooseq_queued=" + std::to_string(st.ooseq_queued) +
        " ooseq_dropped=" + std::to_string(st.ooseq_dropped) +
        " cap_drops=" + std::to_string(st.cap_drops));
  // Has to come last: done lives on the stack of Stop, which moves on once it is signalled.
  done->Signal();
}

Harness::Harness(Options options, std::function<void(const std::string&)> line)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->line = std::move(line);
}

Harness::~Harness() { Stop(); }

bool Harness::Start(std::string* error) {
  Impl& h = *impl_;
  h.tun_fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (h.tun_fd < 0) {
    *error = std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
    return false;
  }
  ifreq ifr{};
  // IFF_NO_PI leaves out the four-byte prefix, so a read starts at the IP header, as Deliver
  // expects.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // The zeroed struct and the size minus one keep the name terminated; a longer name is cut.
  std::strncpy(ifr.ifr_name, h.options.tun.c_str(), IFNAMSIZ - 1);
  if (ioctl(h.tun_fd, TUNSETIFF, &ifr) < 0) {
    *error = "cannot attach to " + h.options.tun + ": " + std::strerror(errno);
    return false;
  }
  int mtu = 0;
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq mq{};
  std::strncpy(mq.ifr_name, h.options.tun.c_str(), IFNAMSIZ - 1);
  // The interface query goes through an ordinary socket. If it fails, mtu stays 0 and the module
  // keeps its own setting.
  if (s >= 0 && ioctl(s, SIOCGIFMTU, &mq) == 0) mtu = mq.ifr_mtu;
  if (s >= 0) ::close(s);
  h.stop_fd = eventfd(0, EFD_CLOEXEC);

  if (h.options.clock_scale > 1) {
    g_clock_scale = h.options.clock_scale;
    net::tcpip::sys_set_clock_for_testing(ScaledClock);
  }
  if (!h.stack_thread.Start()) {
    *error = "cannot start the stack thread";
    return false;
  }
  // Writer and socket maker are set before the module starts, and the reader starts last because
  // Deliver uses the module.
  h.module = std::make_unique<net::StackModuleInterface>();
  h.module->SetWriter(&h);
  if (!h.options.tcp.empty()) {
    h.module->SetFlowSocketMaker(
        [impl = impl_.get()](const std::shared_ptr<net::TSTCPSocket>& socket) {
          return impl->MakeFlow(socket);
        });
  }
  h.module->Start(h.stack_thread.message_loop(), nullptr);
  if (mtu > 0) h.module->SetMtu(static_cast<uint16_t>(mtu));
  h.reader = std::thread([&h] { h.ReadLoop(); });
  return true;
}

bool Harness::Command(const std::string& command) {
  Impl& h = *impl_;
  auto space = command.find(' ');
  // The result tells whether the command was understood, not whether its id exists. For "close 7"
  // the space is at 5, so the verb is "close" and the id is read from offset 6.
  if (space == std::string::npos && command != "deaf" && command != "dump") return false;
  if (command == "deaf") {
    h.deaf.store(true);
    return true;
  }
  if (command == "dump") {
    // The connection list belongs to the stack, so it is walked on the stack's thread. The loops
    // count the segments in each queue.
    h.stack_thread.task_runner()->PostTask(FROM_HERE, base::BindOnce([](Impl* self) {
      for (auto* p = net::tcpip::stack_state().tcp_active_pcbs; p; p = p->next) {
        char text[400];
        int useg = 0, aseg = 0, oseg = 0;
        for (auto* q = p->unsent; q; q = q->next) ++useg;
        for (auto* q = p->unacked; q; q = q->next) ++aseg;
        for (auto* q = p->ooseq; q; q = q->next) ++oseg;
        std::snprintf(text, sizeof(text),
                      "dump state=%d snd_nxt=%u snd_max=%u lastack=%u snd_wnd=%u cwnd=%u ssthresh=%u rto=%d rtime=%d nrtx=%d persist=%d unsent=%d unacked=%d ooseq=%d rcv_nxt=%u rcv_wnd=%u ann=%u edge=%u flags=%x sndbuf=%u first_unsent=%u first_unacked=%u",
                      p->state, p->snd_nxt, p->snd_max, p->lastack, p->snd_wnd, p->cwnd, p->ssthresh, p->rto, p->rtime, p->nrtx, p->persist_backoff, useg, aseg, oseg, p->rcv_nxt, p->rcv_wnd, p->rcv_ann_wnd, p->rcv_ann_right_edge, p->flags, p->snd_buf, p->unsent ? p->unsent->seqno : 0, p->unacked ? p->unacked->seqno : 0);
        self->Print(text);
      }
    }, impl_.get()));
    return true;
  }
  const std::string verb = command.substr(0, space);
  const int32_t id = std::atoi(command.c_str() + space + 1);
  if (verb != "close" && verb != "release") return false;
  h.stack_thread.task_runner()->PostTask(
      FROM_HERE, base::BindOnce(
                     [](Impl* self, std::string v, int32_t fid) {
                       // Looked up here rather than in Command, since the flow may end before this
                       // task runs; an unknown id then does nothing.
                       auto it = self->flows.find(fid);
                       if (it == self->flows.end()) return;
                       if (v == "close") {
                         it->second->Close();
                       } else {
                         it->second->Release();
                       }
                     },
                     impl_.get(), verb, id));
  return true;
}

void Harness::Stop() {
  Impl& h = *impl_;
  // Each step checks its own state, so Stop also works after a failed Start and when the
  // destructor repeats it. The descriptors close last because both threads use the device.
  if (h.reader.joinable()) {
    uint64_t one = 1;
    if (::write(h.stop_fd, &one, sizeof(one)) < 0) {
    }
    h.reader.join();
  }
  if (h.stack_thread.IsRunning()) {
    base::WaitableEvent done;
    h.stack_thread.task_runner()->PostTask(
        FROM_HERE, base::BindOnce(&Impl::Teardown, base::Unretained(&h), &done));
    done.Wait();
    h.stack_thread.Stop();
  }
  if (h.tun_fd >= 0) ::close(h.tun_fd);
  if (h.stop_fd >= 0) ::close(h.stop_fd);
  // Keeps a second Stop from closing descriptor numbers that may have been reused.
  h.tun_fd = h.stop_fd = -1;
}

}  // namespace stack_harness
