// Doubles of the QUIC objects that drive the low port and the proxy: a
// socket-system stack, a recording SocketDataInHandler user, a packet writer
// and a client endpoint, each doing only what its caller contract says.
#ifndef TESTS_EPOLL_EPOLL_DOUBLES_H_
#define TESTS_EPOLL_EPOLL_DOUBLES_H_

#include <mutex>
#include <string>
#include <vector>

#include "base/bind.h"
#include "epoll/epoll_socket_low_port.h"
#include "epoll/ryl_epoll_proxy.h"
#include "epoll_test_support.h"
#include "transport/quic_engine.h"
#include "transport/ryl_quic_socket_system.h"

namespace epoll_test {

// Keeps |p| reachable until the process ends: loop threads may still call
// into a double after its test body returned.
template <typename T>
T* Keep(T* p) {
  static std::vector<T*>* const kept = new std::vector<T*>;
  kept->push_back(p);
  return p;
}

// One socket system with its engine (layer one unless told), low port and
// proxy. Never destroyed: pool threads may still hold its pointers.
struct Stack {
  explicit Stack(int32_t mode, int32_t layer = 1)
      : system(mode), engine(&system, layer, &port), proxy(&engine) {
    port.set_quic_engine(&engine);
    engine.set_proxy(&proxy);
  }
  net::RylQuicSocketSystem system;
  net::EpollSocketLowPort port;
  net::QuicEngine engine;
  net::RylEpollProxy proxy;
};
inline Stack* MakeStack(int32_t mode = net::UE_MODE, int32_t layer = 1) {
  // Kept reachable for the leak checker until the process ends.
  static std::vector<Stack*>* const stacks = new std::vector<Stack*>;
  stacks->push_back(new Stack(mode, layer));
  return stacks->back();
}

// Records every datagram it is handed (the proxy's buffer is copied).
class RecordingUser : public net::SocketDataInHandler {
 public:
  bool processSocketDataIn(int32_t fd, net::IPEndPoint /*self*/, net::IPEndPoint peer, char* data,
                           int32_t length) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      received_.push_back(Entry{fd, std::string(data, static_cast<size_t>(length)), peer,
                                base::MessageLoop::current()});
    }
    count_.Notify();
    return answer_;
  }
  struct Entry {
    int32_t fd;
    std::string data;
    net::IPEndPoint peer;
    base::MessageLoop* loop;
  };
  std::vector<Entry> received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  Counter& count() { return count_; }
  void set_answer(bool answer) { answer_ = answer; }

 private:
  std::mutex mu_;
  std::vector<Entry> received_;
  Counter count_;
  bool answer_ = true;
};

// A packet writer: writes through udpSend; -1 leaves it blocked until its
// completion callback runs, any other negative result is a write error.
class WriterDouble {
 public:
  WriterDouble(net::RylEpollProxy* proxy, int32_t fd, net::IPEndPoint self)
      : proxy_(proxy), fd_(fd), self_(self) {}
  // On the descriptor's loop.
  int32_t Write(const std::string& bytes, const net::IPEndPoint& peer) {
    int32_t r = proxy_->udpSend(
        fd_, bytes.data(), static_cast<int32_t>(bytes.size()), self_, peer,
        base::BindRepeating([](WriterDouble* w, int32_t result) { w->OnWriteComplete(result); },
                            this),
        nullptr);
    std::lock_guard<std::mutex> lock(mu_);
    results_.push_back(r);
    if (r == -1) blocked_ = true;
    else if (r < 0) write_errors_++;
    return r;
  }
  void OnWriteComplete(int32_t result) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      blocked_ = false;
      if (result < 0) write_errors_++;
    }
    completions_.Notify();
  }
  bool blocked() {
    std::lock_guard<std::mutex> lock(mu_);
    return blocked_;
  }
  int write_errors() {
    std::lock_guard<std::mutex> lock(mu_);
    return write_errors_;
  }
  Counter& completions() { return completions_; }

 private:
  net::RylEpollProxy* proxy_;
  int32_t fd_;
  net::IPEndPoint self_;
  std::mutex mu_;
  std::vector<int32_t> results_;
  bool blocked_ = false;
  int write_errors_ = 0;
  Counter completions_;
};

// A client endpoint's socket sequences: create and bind, reset after an
// address change (on the old descriptor's loop), close.
class ClientEndpointDouble {
 public:
  ClientEndpointDouble(Stack* stack, net::SocketDataInHandler* user) : stack_(stack), user_(user) {}
  // 0 on failure.
  int32_t Create(const net::IPEndPoint& local) {
    fd_ = stack_->proxy.CreateUdpSocket(0, net::kDirectionDUL);
    if (fd_ == 0) return 0;
    if (stack_->proxy.bindLocalAddr(fd_, user_, local, &port_) != 0) {
      stack_->proxy.CloseEndpoint(fd_);
      fd_ = 0;
    }
    return fd_;
  }
  int32_t Reset(const net::IPEndPoint& local) {
    stack_->proxy.CloseEndpoint(fd_);
    int32_t fresh = stack_->port.CreateUdpSocketOnThread(0, fd_);
    if (fresh == 0) return fd_ = 0;
    fd_ = fresh;
    if (stack_->proxy.bindLocalAddr(fd_, user_, local, &port_) != 0) return fd_ = 0;
    return fd_;
  }
  void Close() {
    if (fd_ == 0) return;
    stack_->proxy.CloseEndpoint(fd_);
    stack_->proxy.DisabledUdpEvent(fd_);
    fd_ = 0;
  }
  int32_t fd() const { return fd_; }
  uint16_t port() const { return port_; }

 private:
  Stack* stack_;
  net::SocketDataInHandler* user_;
  int32_t fd_ = 0;
  uint16_t port_ = 0;
};

// A server endpoint of APP_MODE: a listening descriptor on the real socket,
// one pseudo descriptor per accepted connection tied to its connection id.
class ServerEndpointDouble {
 public:
  ServerEndpointDouble(Stack* stack, net::SocketDataInHandler* user) : stack_(stack), user_(user) {}
  int32_t Listen(const net::IPEndPoint& local) {
    listen_fd_ = stack_->proxy.CreateUdpSocket(0, net::kDirectionDUL);
    if (listen_fd_ == 0 || stack_->proxy.bindLocalAddr(listen_fd_, user_, local, &port_) != 0)
      return 0;
    self_ = net::IPEndPoint(local.address(), port_);
    return listen_fd_;
  }
  // The descriptor of a new connection.
  int32_t HanderNewConnection(uint64_t connection_id) {
    int32_t fd = stack_->proxy.CreateUdpSocket(0, net::kDirectionDUL);
    uint16_t port = 0;
    if (fd == 0 || stack_->proxy.bindLocalAddr(fd, user_, self_, &port) != 0) return 0;
    stack_->port.bind_fd_ConnectionID(fd, connection_id, &self_);
    return fd;
  }
  void DropConnection(uint64_t connection_id) { stack_->port.NotifyConnectionClosed(connection_id); }
  uint16_t port() const { return port_; }
  int32_t listen_fd() const { return listen_fd_; }

 private:
  Stack* stack_;
  net::SocketDataInHandler* user_;
  int32_t listen_fd_ = 0;
  uint16_t port_ = 0;
  net::IPEndPoint self_;
};

}  // namespace epoll_test

#endif  // TESTS_EPOLL_EPOLL_DOUBLES_H_
