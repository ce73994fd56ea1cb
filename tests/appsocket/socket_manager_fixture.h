// The fixture of the socket tests: a manager over a stream driver double
// and its own descriptor table, on the first protocol loop of the pool.
#ifndef TESTS_APPSOCKET_SOCKET_MANAGER_FIXTURE_H_
#define TESTS_APPSOCKET_SOCKET_MANAGER_FIXTURE_H_

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "appsocket/tolm_base_socket.h"
#include "appsocket/tolm_socket_agent.h"
#include "appsocket/tolm_socket_manager.h"
#include "appsocket/tolm_stream_socket.h"
#include "base/bind.h"
#include "base/message_loop.h"
#include "engine/registered_parameters.h"
#include "epoll/epoll_loop_thread_pool.h"
#include "epoll_test_support.h"
#include "socket_test_doubles.h"

namespace net {
namespace socket_test {

// Builds a socket manager whose connections and stream bytes come from in-memory doubles, so that
// a test plays both the application and the peer. SetUp picks the loop, turns both stream
// parameters on and builds the manager. Helpers then create, bind, listen, accept and receive as
// the application does, while Deliver and DataIn hand the manager peer events as tasks on loop_.
// Settle lets posted work run before a test looks at the outcome.
inline constexpr uint32_t kDeviceHost = 5001;
inline constexpr uint32_t kServerHost = 7;
// The device's host id fills the upper 32 bits and 1 the lower. Widening comes before the shift,
// since shifting a 32-bit value by 32 is undefined.
inline constexpr uint64_t kConnection = (uint64_t{kDeviceHost} << 32) | 1;

// The most significant byte goes first: 5001 is 0x1389, which gives 0.0.19.137.
inline IPEndPoint Host(uint32_t host_id, uint16_t port) {
  return IPEndPoint({static_cast<uint8_t>(host_id >> 24), static_cast<uint8_t>(host_id >> 16),
                     static_cast<uint8_t>(host_id >> 8), static_cast<uint8_t>(host_id)},
                    port);
}

inline struct sockaddr_in Addr(uint32_t host_id, uint16_t port) {
  struct sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(host_id);
  return address;
}

inline std::shared_ptr<SocketConnectRequest> Request(uint64_t connection_id, uint32_t stream_id,
                                              uint16_t port, int protocol = kConnectProtocolStream,
                                              uint32_t source_host = kDeviceHost) {
  auto request = std::make_shared<SocketConnectRequest>();
  request->protocol = protocol;
  request->connection_id = connection_id;
  request->stream_id = stream_id;
  // The source port is fixed, so requests from one host share a peer address and differ by stream
  // id.
  request->first = Host(source_host, 40000);
  request->second = Host(kServerHost, port);
  return request;
}

// Records every event a socket raises.
class EventLog : public SocketEvtObserver {
 public:
  void OnSocketEvt(TolmBaseSocketIf*, int event, int flag) override {
    events.push_back({event, flag});
  }
  int Count(int event, int flag) const {
    int n = 0;
    for (const auto& [e, f] : events) n += (e == event && f == flag) ? 1 : 0;
    return n;
  }
  std::vector<std::pair<int, int>> events;
};

class SocketManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    epoll_test::SizePool(0, 0, 2);
    loop_ = EpollLoopThreadPool::GetInstance()->getMessageLoops().at(0);
    oxa::param::system_fetch_tcp().set_value(1);
    oxa::param::system_buffer_tcp().set_value(1);
    MakeManager(kUeClientManagerName);
  }
  void TearDown() override {
    // The first pass runs queued tasks while the manager is held; the second runs what its release
    // left behind while driver_ and connections_ still exist.
    Settle();
    manager_.reset();
    Settle();
  }
  void MakeManager(const char* name) {
    // The old manager goes before driver_ is replaced, because it may still hold a pointer to the
    // driver freed next. A test can call this again for another manager name; agent_ is kept.
    manager_.reset();
    driver_ = std::make_unique<FakeStreamDriver>(kConnection);
    connections_.Add(driver_.get(), loop_, Host(kServerHost, 0));
    manager_ = TolmSocketManager::Create(name, nullptr, &connections_, &agent_);
    manager_->SetHostIp(Host(kServerHost, 0));
    manager_->SocketIFUPNotify(kConnection);
    driver_->set_manager(manager_.get());
  }
  // Tasks already queued have run when this returns; what those post in turn may need another
  // call.
  void Settle() { epoll_test::RunOn(loop_, [] {}); }
  void OnLoop(std::function<void()> task) { epoll_test::RunOn(loop_, std::move(task)); }

  std::shared_ptr<TolmBaseSocket> NewSocket() {
    const int fd = manager_->CreateSocket(kTolmDomainPlain, kTolmStreamType, 0);
    EXPECT_GT(fd, 0);
    return std::dynamic_pointer_cast<TolmBaseSocket>(agent_.GetSocketObj(fd));
  }
  int Bind(const std::shared_ptr<TolmBaseSocket>& socket, uint16_t port) {
    struct sockaddr_in address = Addr(kServerHost, port);
    return manager_->Bind(socket, reinterpret_cast<struct sockaddr*>(&address), sizeof(address));
  }
  std::shared_ptr<TolmStreamSocket> Listener(uint16_t port, int backlog = 16) {
    std::shared_ptr<TolmBaseSocket> socket = NewSocket();
    EXPECT_EQ(Bind(socket, port), 0);
    EXPECT_EQ(socket->Listen(backlog), 0);
    // The cast is unchecked and relies on NewSocket asking for kTolmStreamType.
    return std::static_pointer_cast<TolmStreamSocket>(socket);
  }
  void Deliver(const std::shared_ptr<SocketConnectRequest>& request) {
    OnLoop([&] { manager_->AddSocketConnectionCtrlInfor(request); });
  }
  // The bytes are in the driver before the manager hears of them, so a read made from onDataIn
  // finds them. |driver| must be the one registered for |connection_id|.
  void DataIn(uint64_t connection_id, uint32_t stream_id, const std::string& bytes,
              FakeStreamDriver* driver = nullptr) {
    (driver != nullptr ? driver : driver_.get())->Arrive(stream_id, bytes);
    OnLoop([&] {
      manager_->onDataIn(connection_id, stream_id, static_cast<int>(bytes.size()));
    });
  }
  std::shared_ptr<TolmBaseSocket> AcceptOne(const std::shared_ptr<TolmStreamSocket>& listener) {
    std::shared_ptr<TolmBaseSocketIf> accepted;
    // With no connection waiting, Accept then fails instead of hanging the test. The listener
    // stays non-blocking afterwards.
    listener->AddSocketOpt(kTolmONonblock);
    EXPECT_GT(listener->Accept(&accepted), 0);
    Settle();
    return std::dynamic_pointer_cast<TolmBaseSocket>(accepted);
  }
  std::string RecvAll(const std::shared_ptr<TolmBaseSocket>& socket, int flags = 0) {
    char buffer[8192];
    // One call, so at most 8192 bytes; the end of the stream and an error both give an empty
    // string.
    const int n = socket->Recv(buffer, sizeof(buffer), flags);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }

  // More than one socket's share of the receive budget arrives on
  // |stream_id|, then the peer's close: the rest waits in the stream while
  // the close arrives behind it. The bytes sent.
  std::string ArrivePastTheShareThenClose(uint32_t stream_id) {
    const size_t share = manager_->scheduler()->pool()->max_recv_buffer_per_fd();
    std::string sent;
    for (size_t i = 0; i < share + 100000; ++i) sent.push_back(static_cast<char>('a' + i % 26));
    DataIn(kConnection, stream_id, sent);
    OnLoop([&] { manager_->OnClosedStream(kConnection, stream_id); });
    return sent;
  }
  // Keeps the loop busy until |release| is set: what is posted meanwhile
  // waits behind it.
  void HoldLoop(std::promise<void>* release) {
    // Until |release| is set, Settle and OnLoop wait too, and so does TearDown.
    std::shared_future<void> held = release->get_future().share();
    loop_->task_runner()->PostTask(
        FROM_HERE, base::BindOnce([](std::shared_future<void> f) { f.wait(); }, held));
  }
  // Descriptors left in the agent's pool.
  int FreeDescriptors() {
    // Takes descriptors until the agent refuses, then gives them all back, so equal counts before
    // and after a step show that it kept none.
    std::vector<int> fds;
    for (int fd; (fd = agent_.AllocateSocketFd()) > 0;) fds.push_back(fd);
    for (int fd : fds) agent_.ReleaseSockectFd(fd);
    return static_cast<int>(fds.size());
  }

  base::MessageLoop* loop_ = nullptr;
  TolmSocketAgent agent_{1, 2100};
  std::unique_ptr<FakeStreamDriver> driver_;
  FakeConnections connections_;
  // Declared last and so released first, before the doubles and the agent it was given pointers
  // to.
  std::shared_ptr<TolmSocketManager> manager_;
};

}  // namespace socket_test
}  // namespace net

#endif  // TESTS_APPSOCKET_SOCKET_MANAGER_FIXTURE_H_
