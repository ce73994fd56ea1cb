/*
 * Carries traffic between two socket managers in memory, with no network below them. Each end is
 * the driver its manager writes to: it puts stream bytes into the opposite end at once, then posts
 * the notice to the opposite loop, and connect requests and closes travel as posted calls in the
 * same way. The constructor builds both ends and managers before joining them crosswise, as each
 * end needs the other's address and manager. The socket calls work on top of that, with Settle()
 * letting posted work finish before a caller looks at the result.
 */
#include "memory_layer_two.h"

#include <netinet/in.h>

#include <functional>
#include <string>

#include "appsocket/tolm_socket_agent.h"
#include "base/bind.h"
#include "base/message_loop.h"
#include "engine/util/tolm_socket_calls.h"
#include "epoll/epoll_loop_thread_pool.h"
#include "epoll_test_support.h"
#include "socket_manager_fixture.h"

namespace net {
namespace socket_test {

namespace {

void Post(base::MessageLoop* loop, std::function<void()> task) {
  loop->PostTask(FROM_HERE, base::BindOnce([](std::function<void()> t) { t(); }, std::move(task)));
}

}  // namespace

// One end of the connection: the driver double of its manager, handing what
// its streams take to the other end on that end's loop. The far manager is
// held weakly, so a hand-over after it went does nothing.
class MemoryLayerTwo::End : public FakeStreamDriver {
 public:
  explicit End(base::MessageLoop* loop) : FakeStreamDriver(kConnection), loop_(loop) {}

  void Join(End* other, std::weak_ptr<TolmSocketManager> other_manager) {
    other_ = other;
    other_manager_ = std::move(other_manager);
  }
  base::MessageLoop* loop() const { return loop_; }

  int writev(int32_t /*fd*/, uint32_t stream_id, const struct iovec* iov, int count) override {
    // A closed stream takes nothing: the result is 0 with errno EPROTO, whereas a successful write
    // sets errno to 0 and returns the full byte count.
    if (closed(stream_id)) {
      errno = EPROTO;
      return 0;
    }
    std::string bytes;
    for (int i = 0; i < count; ++i)
      bytes.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    // The bytes go in before the notice is posted, so they are there when the other manager is
    // told. The count is read in that task, not here, and so can include bytes of a later write.
    other_->Arrive(stream_id, bytes);
    End* other = other_;
    ToOther([other, stream_id](TolmSocketManager* m) {
      m->onDataIn(kConnection, stream_id, other->GetAvailableDataCount(stream_id));
    });
    errno = 0;
    return static_cast<int>(bytes.size());
  }
  bool WriteConnectRequest(const SocketConnectRequest& request) override {
    ToOther([request](TolmSocketManager* m) {
      m->AddSocketConnectionCtrlInfor(std::make_shared<SocketConnectRequest>(request));
    });
    return true;
  }
  void CloseStream(uint32_t stream_id) override {
    FakeStreamDriver::CloseStream(stream_id);
    ToOther([stream_id](TolmSocketManager* m) { m->OnClosedStream(kConnection, stream_id); });
  }

 private:
  // The task takes its own copy of the weak pointer and does not touch this end when it runs.
  // Locking it keeps the manager alive for the length of the call.
  void ToOther(std::function<void(TolmSocketManager*)> call) {
    std::weak_ptr<TolmSocketManager> manager = other_manager_;
    Post(other_->loop(), [manager, call = std::move(call)] {
      if (std::shared_ptr<TolmSocketManager> m = manager.lock()) call(m.get());
    });
  }

  base::MessageLoop* const loop_;
  End* other_ = nullptr;
  std::weak_ptr<TolmSocketManager> other_manager_;
};

MemoryLayerTwo::MemoryLayerTwo(TolmSocketAgent* agent) {
  const std::vector<base::MessageLoop*>& loops =
      EpollLoopThreadPool::GetInstance()->getMessageLoops();
  device_ = std::make_unique<End>(loops.at(0));
  far_ = std::make_unique<End>(loops.at(1));
  device_connections_.Add(device_.get(), device_->loop(), Host(kDeviceHost, 0));
  far_connections_.Add(far_.get(), far_->loop(), Host(kServerHost, 0));
  device_manager_ =
      TolmSocketManager::Create(kUeClientManagerName, nullptr, &device_connections_, agent);
  far_manager_ = TolmSocketManager::Create(kAppServerManagerName, nullptr, &far_connections_, agent);
  device_manager_->SetHostIp(Host(kDeviceHost, 0));
  far_manager_->SetHostIp(Host(kServerHost, 0));
  for (const auto& [end, manager] : {std::pair{device_.get(), device_manager_.get()},
                                     std::pair{far_.get(), far_manager_.get()}}) {
    manager->SocketIFUPNotify(kConnection);
    end->set_manager(manager);
  }
  device_->Join(far_.get(), far_manager_);
  far_->Join(device_.get(), device_manager_);
  agent->SocketManagerRegister(static_cast<int32_t>(kDeviceHost), device_manager_);
  agent->SocketManagerRegister(static_cast<int32_t>(kServerHost), far_manager_);
}

MemoryLayerTwo::~MemoryLayerTwo() {
  device_manager_.reset();
  far_manager_.reset();
  // Hand-overs already posted name the ends: they run before the ends go.
  Settle();
}

void MemoryLayerTwo::Settle() {
  // Each hop posts the next before its task ends: send ring drain, far
  // intake, far fetch, and the same back.
  for (int round = 0; round < 3; ++round) {
    // An empty task comes back after those queued ahead of it on that loop. Going device, then
    // far, three rounds cover a chain of six hops that starts on the device.
    epoll_test::RunOn(device_->loop(), [] {});
    epoll_test::RunOn(far_->loop(), [] {});
  }
}

namespace {

int BoundSocket(uint32_t host, uint16_t port) {
  const int fd = tolm_socket(oxa::kTolmAfInet, oxa::kTolmSockStream, 0);
  if (fd < 0) return -1;
  struct sockaddr_in local = Addr(host, port);
  if (tolm_bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof(local)) != 0) {
    tolm_close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int MemoryLayerTwo::DeviceSocket() { return BoundSocket(kDeviceHost, 0); }

int MemoryLayerTwo::FarListener(uint16_t port) {
  const int fd = BoundSocket(kServerHost, port);
  // A failed BoundSocket() leaves here as -1 through the same return as success; a failed listen
  // closes the socket first.
  if (fd < 0 || tolm_listen(fd, 4096) == 0) return fd;
  tolm_close(fd);
  return -1;
}

std::pair<int, int> MemoryLayerTwo::Pair(int listener, uint16_t port) {
  const int device = DeviceSocket();
  struct sockaddr_in target = Addr(kServerHost, port);
  if (device < 0 ||
      tolm_connect(device, reinterpret_cast<struct sockaddr*>(&target), sizeof(target)) != 0) {
    // When the connect fails the device descriptor is still open and is handed back for the caller
    // to close; a failed DeviceSocket() gives {-1, -1}.
    return {device, -1};
  }
  // A blocking accept waits for the request to reach the far manager.
  const int far = tolm_accept(listener, nullptr, nullptr);
  Settle();
  return {device, far};
}

}  // namespace socket_test
}  // namespace net
