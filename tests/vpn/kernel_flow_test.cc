// Through the kernel on both sides: curl connects to a test listener whose
// accepted sockets become flows of a real proxy server (in place of the
// stack), and the tunnels reach python3's http.server through the
// connection manager over the socket-call double. No stack, no TUN.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "base/bind.h"
#include "base/thread.h"
#include "gtest/gtest.h"
#include "vpn/connection/nw_connection_poller.h"
#include "vpn/connection/nw_tcp_connection_manager.h"
#include "vpn/fake_tolm_net.h"
#include "vpn/loop_helpers.h"
#include "vpn/stack/ts_tcp_socket.h"
#include "vpn/tunnel/korvane_ts_tcp_socket.h"
#include "vpn/tunnel/proxy_socket.h"
#include "vpn/tunnel/tun_tcp_socket.h"
#include "vpn/tunnel/vpn_proxy_server.h"
#include "vpn/vpn_data.h"

namespace net {
namespace {

// An accepted kernel socket as the stack's flow socket, on the tunnel loop
// (an I/O loop): reads while little is unacknowledged by the tunnel,
// reports a peer's FIN as the local close, and acknowledges bytes once the
// kernel took them.
class KernelFlow : public TSTCPSocket {
 public:
  KernelFlow(int fd, uint16_t destination) : fd_(fd) {
    destination_host_ = "127.0.0.1";
    destination_port_ = destination;
    source_host_ = "127.0.0.1";
    source_port_ = 1;
    // The loop's handlers call recv and send directly, so the descriptor must not block. F_GETFL
    // keeps its other status flags.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~KernelFlow() override {
    if (fd_ >= 0) ::close(fd_);
  }
  void Start() { Arm(); }
  bool isOpen() const override { return fd_ >= 0; }
  bool isConnected() const override { return fd_ >= 0; }
  void errored(int8_t) override {}
  // Queues behind bytes still waiting in out_, so order holds across calls, then tries to send at
  // once. What the kernel does not take stays queued until the loop reports the descriptor
  // writable.
  void writeData(std::shared_ptr<VpnData> data) override {
    out_.append(reinterpret_cast<const char*>(data->data()), data->length());
    Flush();
  }
  void didSend(uint32_t) override {}
  // The order matters: the watch stops before the descriptor is closed, since the kernel may hand
  // the same number out again, and fd_ is -1 before the delegate hears of it, so a nested close()
  // returns at the first line.
  void close() override {
    if (fd_ < 0) return;
    watch_.StopWatching();
    ::close(fd_);
    fd_ = -1;
    if (delegate()) delegate()->socketDidClose(this);
  }
  // The length must not exceed what didReadData handed over and is still unacknowledged: unacked_
  // is unsigned and would wrap to a huge value, which stops reading.
  void updateRxWindow(uint32_t length) override {
    unacked_ -= length;
    Arm();
  }

 private:
  // Works out the watch mode from the present state, so whatever changes fd_, eof_, unacked_ or
  // out_ calls it afterwards. Reading stops at 262144 unacknowledged bytes: with 262144
  // outstanding, an acknowledgement of 1000 leaves 261144 and reading resumes. One read can
  // overshoot the limit by nearly 65536 bytes.
  void Arm() {
    if (fd_ < 0) return;
    unsigned mode = 0;
    if (!eof_ && unacked_ < (256u << 10)) mode |= base::MessageLoop::WATCH_READ;
    if (!out_.empty()) mode |= base::MessageLoop::WATCH_WRITE;
    // A stopped watch is no dead end: the next writeData or updateRxWindow arms it again.
    if (mode == 0) {
      watch_.StopWatching();
      return;
    }
    // The callback holds a bare pointer and does not keep the flow alive.
    base::MessageLoop::current()->WatchFileDescriptor(
        fd_, static_cast<base::MessageLoop::WatchMode>(mode), &watch_,
        base::BindRepeating([](KernelFlow* f, int, unsigned ready) { f->OnReady(ready); },
                            base::Unretained(this)));
  }
  void OnReady(unsigned ready) {
    if (fd_ < 0) return;
    if (ready & base::MessageLoop::WATCH_WRITE) Flush();
    // fd_ is tested again because Flush calls the delegate, which may have closed the flow.
    if (fd_ >= 0 && (ready & base::MessageLoop::WATCH_READ) && !eof_) {
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
      if (n > 0) {
        // Counted before the delegate sees the data, since the delegate may acknowledge it from
        // inside didReadData.
        unacked_ += n;
        if (delegate()) delegate()->didReadData(std::make_shared<VpnData>(buffer, n, true), this);
      } else if (n == 0) {
        // A socket at end of stream stays readable, so without this flag the loop would wake for
        // it endlessly. Writing goes on, which the half-closed request below depends on.
        eof_ = true;
        if (delegate()) delegate()->localDidClose(this);
      } else if (errno != EAGAIN) {
        if (delegate()) delegate()->socketDidReset(this);
        return;
      }
    }
    Arm();
  }
  // Sends until the queue is empty or the kernel takes no more, and acknowledges each accepted
  // piece through didWriteData. The delegate may write or close from there, so fd_ and out_ are
  // looked at afresh on each pass.
  void Flush() {
    while (fd_ >= 0 && !out_.empty()) {
      // MSG_NOSIGNAL turns a write to a broken connection into an error instead of a SIGPIPE that
      // would end the test process.
      const ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      // Erased before the delegate is told, so a nested writeData does not send the same bytes
      // twice.
      out_.erase(0, n);
      if (delegate()) delegate()->didWriteData(static_cast<uint32_t>(n), this);
    }
    Arm();
  }

  int fd_;
  bool eof_ = false;
  // Bytes given to didReadData and not yet returned through updateRxWindow.
  uint32_t unacked_ = 0;
  std::string out_;
  base::MessageLoop::FdWatchController watch_;
};

// Keeps the first 64 characters of the tool's output, the hex digest that stands before the file
// name, or returns an empty string when there is no output. The path is put in single quotes and
// must contain none.
std::string Sha256Of(const std::string& path) {
  std::string command = "sha256sum '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  char line[200] = {};
  if (pipe && fgets(line, sizeof(line), pipe)) {
    pclose(pipe);
    return std::string(line).substr(0, 64);
  }
  if (pipe) pclose(pipe);
  return "";
}

class KernelFlowTest : public testing_fake::RigTest {
 protected:
  void SetUp() override {
    // A fatal assertion inside Start only leaves Start; this wrapper makes SetUp stop as well.
    ASSERT_NO_FATAL_FAILURE(rig_.Start(true));
    // Keeps the test's final wait for a tunnel count of zero short.
    VpnProxyServer::SetRemovalDelayForTesting(base::TimeDelta::FromMilliseconds(50));
    server_ = std::make_unique<VpnProxyServer>(loop_);
    dir_ = std::filesystem::temp_directory_path() / ("kernel_flow_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The guard matters: kill with the initial -1 would signal every process this one may signal.
    if (http_pid_ > 0) {
      kill(http_pid_, SIGTERM);
      waitpid(http_pid_, nullptr, 0);
    }
    // Runs on the loop so that no Accept can come in between, and before rig_.Stop() while the
    // loop still takes tasks. The watch goes before the descriptor it watches.
    testing_fake::RunOnLoop(loop_, [this] {
      listen_watch_.reset();
      if (listen_fd_ >= 0) ::close(listen_fd_);
      server_.reset();
    });
    rig_.Stop();
    std::filesystem::remove_all(dir_);
  }
  // python3 -m http.server on an ephemeral port; waits for its banner.
  bool StartHttpServer() {
    int out[2];
    if (pipe(out) != 0) return false;
    http_pid_ = fork();
    if (http_pid_ == 0) {
      dup2(out[1], 1);
      dup2(out[1], 2);
      ::close(out[0]);
      // Port 0 lets the kernel choose, so the port is known only from the banner. With -u the
      // banner reaches the pipe at once instead of sitting in Python's buffer.
      execlp("python3", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
             "--directory", dir_.c_str(), nullptr);
      // Reached only if exec failed. The pipe then closes, the parent's read ends, http_port_
      // stays 0 and StartHttpServer returns false.
      _exit(127);
    }
    ::close(out[1]);
    std::string text;
    char c;
    while (::read(out[0], &c, 1) == 1) {
      text.push_back(c);
      const size_t at = text.find(" port ");
      // The size test skips the space that ends " port " itself, so parsing waits for the space
      // after the digits. For " port 8000 " the text is then at + 11 long and stoi yields 8000,
      // not a cut-off 8 or 80.
      if (at != std::string::npos && c == ' ' && text.size() > at + 6) {
        http_port_ = static_cast<uint16_t>(std::stoi(text.substr(at + 6)));
        break;
      }
    }
    // The rest of its output is not read; it writes little.
    return http_port_ != 0;
  }
  // The listener whose accepted sockets become flows toward the server.
  void StartListener() {
    // Non-blocking, so that the accept loop ends once the queue is empty instead of holding up the
    // tunnel loop.
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a = testing_fake::Loopback(0);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(listen_fd_, 128);
    socklen_t l = sizeof(a);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &l);
    listen_port_ = ntohs(a.sin_port);
    testing_fake::RunOnLoop(loop_, [this] {
      listen_watch_ = std::make_unique<base::MessageLoop::FdWatchController>();
      base::MessageLoop::current()->WatchFileDescriptor(
          listen_fd_, base::MessageLoop::WATCH_READ, listen_watch_.get(),
          base::BindRepeating([](KernelFlowTest* t, int, unsigned) { t->Accept(); },
                              base::Unretained(this)));
    });
  }
  void Accept() {
    // One readiness report may stand for several waiting connections, so the queue is drained.
    for (;;) {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      auto flow = std::make_shared<KernelFlow>(fd, http_port_);
      auto tun = TUNTCPSocket::Create(flow);
      server_->didAcceptNewSocket(std::make_shared<DirectProxySocket>(tun));
      // Reading starts only after the server has the socket: KernelFlow drops bytes that arrive
      // while it has no delegate.
      flow->Start();
    }
  }

  std::unique_ptr<VpnProxyServer> server_;
  std::filesystem::path dir_;
  pid_t http_pid_ = -1;
  uint16_t http_port_ = 0;
  int listen_fd_ = -1;
  uint16_t listen_port_ = 0;
  std::unique_ptr<base::MessageLoop::FdWatchController> listen_watch_;
};

TEST_F(KernelFlowTest, CurlFetchesAFileThroughTheTunnels) {
  const std::string file = (dir_ / "f").string();
  {
    // The fixed seed gives the same 16 MiB on every run, and random content makes a lost, repeated
    // or swapped piece change the digest.
    std::mt19937 random(16);
    std::ofstream out(file, std::ios::binary);
    std::string block(1 << 20, 0);
    for (int i = 0; i < 16; ++i) {
      for (auto& ch : block) ch = static_cast<char>(random());
      out << block;
    }
  }
  ASSERT_TRUE(StartHttpServer());
  StartListener();
  const std::string fetched = (dir_ / "fetched").string();
  // The time limit turns a stuck tunnel into a non-zero exit and a failed assertion.
  const std::string command = "curl -s --max-time 60 -o '" + fetched + "' http://127.0.0.1:" +
                              std::to_string(listen_port_) + "/f";
  ASSERT_EQ(system(command.c_str()), 0);
  EXPECT_EQ(Sha256Of(fetched), Sha256Of(file));

  // Half-closed after the request: the whole answer still arrives.
  const std::string half_close =
      "python3 -c \"import socket,hashlib,sys\n"
      "s=socket.create_connection(('127.0.0.1'," + std::to_string(listen_port_) + "))\n"
      "s.sendall(b'GET /f HTTP/1.0\\r\\n\\r\\n'); s.shutdown(socket.SHUT_WR)\n"
      "d=b''\nwhile True:\n  c=s.recv(65536)\n  if not c: break\n  d+=c\n"
      "print(hashlib.sha256(d.split(b'\\r\\n\\r\\n',1)[1]).hexdigest())\"";
  // The script cuts the answer at the first empty line, so its digest covers the body without the
  // HTTP headers.
  FILE* pipe = popen(half_close.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char digest[100] = {};
  ASSERT_NE(fgets(digest, sizeof(digest), pipe), nullptr);
  EXPECT_EQ(pclose(pipe), 0);
  EXPECT_EQ(std::string(digest).substr(0, 64), Sha256Of(file));

  // Many short connections, a few at a time.
  std::ofstream(dir_ / "s") << "short";
  // 25 rounds of 8 make 200 connections; the shell's wait ends a round before the next begins.
  for (int round = 0; round < 25; ++round) {
    std::string many;
    for (int i = 0; i < 8; ++i) {
      many += "curl -s --max-time 30 -o /dev/null http://127.0.0.1:" + std::to_string(listen_port_) +
              "/s & ";
    }
    many += "wait";
    ASSERT_EQ(system(many.c_str()), 0);
  }
  // Removal is delayed, so the count is waited for, not read once.
  ASSERT_TRUE(testing_fake::WaitOnLoop(loop_, [&] { return server_->tunnel_count() == 0; }));
  // A descriptor or connection left behind on the far side of the tunnels would keep one of these
  // above zero.
  ASSERT_TRUE(testing_fake::WaitOnLoop(loop_, [&] {
    return net_.open_sockets() == 0 && manager_->tcp_count() == 0 &&
           poller_->connection_count() == 0;
  }));
}

}  // namespace
}  // namespace net
