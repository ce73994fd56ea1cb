// Descriptors, tables and lifecycle of the epoll low port.
#include "epoll/epoll_socket_low_port.h"

#include <mutex>
#include <vector>

#include "base/bind.h"
#include "base/logging.h"
#include "base/message_loop.h"
#include "engine/registered_parameters.h"
#include "epoll/epoll_loop_thread_pool.h"
#include "epoll/epoll_module.h"
#include "platform/tls_key.h"
#include "transport/quic_engine.h"

namespace net {

namespace {

// Hands out descriptors to endpoints and keeps the two tables that lead from a descriptor or a
// connection id to the real UDP socket behind it. While slot 0 of fd_ is empty, create_udp_socket
// makes a real socket for it; after that, callers get pseudo descriptors that share this socket.
// An endpoint then binds, registers its callback and, in server mode, ties its descriptor to a
// connection id, which steers received datagrams to it. Both tables are guarded by map_lock_, and
// lookups return copies. close_socket removes the records again and must run on the real socket's
// loop.
std::atomic<int32_t> allocated_fd_{LAYER_ONE_CONNECTION_SIMULATOR_FD_START};
std::atomic<uint16_t> allocated_port_{0};

// Refused tries of CreateUdpSocketOnThread before it gives up.
constexpr int kMaxCreateTries = 100;

const char* ThreadName(base::MessageLoop* loop) {
  return loop ? loop->thread_name().c_str() : "(none)";
}

}  // namespace

EpollSocketLowPort::EpollSocketLowPort() {
  // Zero marks a slot without a real socket; create_udp_socket, CheckRunningThread and
  // GetDefaultRuntimeLoop all test for it.
  for (auto& fd : fd_) fd.store(0);
}

EpollSocketLowPort::~EpollSocketLowPort() {}

// Falls back to UE_MODE while no engine, or an engine without a container, is set, so the mode can
// change once set_quic_engine has been called.
int32_t EpollSocketLowPort::WorkMode() const {
  return quic_engine_ != nullptr && quic_engine_->container() != nullptr
             ? quic_engine_->container()->WorkMode()
             : UE_MODE;
}

const char* EpollSocketLowPort::ModeName() const {
  return RylQuicSocketSystem::GetModeName(WorkMode());
}

// Numbers come from one process-wide counter, and the direction is marked by a bit above the
// counter's range. The first call yields 100001; with kDirectionDL it is 100001 | 0x20000000 =
// 536970913, with kDirectionUL 100001 | 0x40000000 = 1073841825. The counter must stay at or below
// 0x1FFFFFFF, or it would run into these bits.
int32_t EpollSocketLowPort::allocate_new_fd(int32_t direction) {
  int32_t v = allocated_fd_.fetch_add(1) + 1;
  int32_t fd = v;
  if (direction == kDirectionDL) fd |= 0x20000000;
  if (direction == kDirectionUL) fd |= 0x40000000;
  if (v >= kMaxSimulatorFd) {
    // The value that reached the limit is still returned; the call after it starts again at
    // 100001.
    allocated_fd_.store(LAYER_ONE_CONNECTION_SIMULATOR_FD_START);
    LOG(INFO) << "EpollSocketLowPort::allocate_new_fd overflow ,reset fd to "
                 "LAYER_ONE_CONNECTION_SIMULATOR_FD_START ";
  }
  VLOG(3) << "EpollSocketLowPort::allocate_new_fd: fd= " << fd << " dirction=" << direction;
  return fd;
}

// The 16-bit counter starts at 0, so the first call computes 1, lifts the counter to 30000 and
// returns 30000; the next returns 30001. After 65535 the sum wraps to 0, which the same test turns
// back into 30000.
uint16_t EpollSocketLowPort::allocate_new_port() {
  uint16_t p = static_cast<uint16_t>(allocated_port_.fetch_add(1) + 1);
  if (p < kMinAllocatedPort) {
    allocated_port_.store(kMinAllocatedPort);
    p = kMinAllocatedPort;
  }
  VLOG(3) << "EpollSocketLowPort::allocate_new_port: allocated_port_=" << p;
  return p;
}

// The next allocation returns one more than the preset: 200000 leads to 200001 before any
// direction bit is added.
void EpollSocketLowPort::PresetAllocatedFdForTest(int32_t value) { allocated_fd_.store(value); }
void EpollSocketLowPort::PresetAllocatedPortForTest(uint16_t value) {
  allocated_port_.store(value);
}

// The caller receives an owning raw pointer and must pass it to one of the two tables, which then
// free it.
FdInfor* EpollSocketLowPort::CreateNewFdInfor(int32_t fd, int32_t simu_fd, int32_t index) {
  auto* record = new FdInfor;
  record->fd = fd;
  record->simu_fd = simu_fd;
  record->udp_interface_index = index;
  LOG(INFO) << "EpollSocketLowPort CreateNewFdInfor the first address infor  on:" << ModeName()
            << " fd=" << fd << " simufd=" << simu_fd << " udp_interface_index=" << index;
  return record;
}

// Every endpoint made here uses interface index 0, whatever index the caller passes. A failed
// attempt leaves slot 0 empty, so a later call tries again to make the real socket.
int32_t EpollSocketLowPort::create_udp_socket(int32_t /*endpoint_index*/, int32_t direction) {
  int32_t d = 0;
  // Held while the real socket is made, so a concurrent caller waits, then finds slot 0 filled and
  // takes the pseudo path instead of making a second socket.
  std::unique_lock<std::mutex> creating(create_mu_);
  if (fd_[0].load() == 0) {
    // The number allocated here only selects the loop; the descriptor handed back is the one of
    // the new socket.
    d = CreateUdpSocketOnThread(0, allocate_new_fd(direction));
    if (d == 0) {
      // The system can run out of sockets; the endpoint treats 0 as failure.
      LOG(ERROR) << "EpollSocketLowPort::create_udp_socket on:" << ModeName()
                 << " no real socket could be made";
      return 0;
    }
    LOGITEM_PRINTF(oxa::channel::system_epoll_port(),
                   "EpollSocketLowPort::create_udp_socket on:%s,endpoint_index=%d ,socket fd=%d",
                   ModeName(), 0, d);
  } else {
    creating.unlock();
    // A pseudo descriptor has no system socket behind it. Its number decides which loop serves it,
    // so a number that falls on the real socket's loop is swapped once for the next one; the
    // second is taken as it comes.
    d = allocate_new_fd(direction);
    // Later endpoints rather run on another thread than the real socket.
    if (oxa::GetEpollLoopIndexByFd(d) == oxa::GetEpollLoopIndexByFd(fd_[0].load()))
      d = allocate_new_fd(direction);
    LOGITEM_PRINTF(oxa::channel::system_epoll_port(),
                   "EpollSocketLowPort::create_udp_socket on:%s,pseduo socket fd=%d", ModeName(),
                   d);
  }
  int32_t newfd = d;
  CHECK(newfd);
  // The record pairs the real socket with the endpoint's descriptor. For the real socket itself
  // both are the same number, and the record replaces the one CreateUdpSocketOnThread has just
  // stored.
  UpdateFdInforInAddrMap(d, CreateNewFdInfor(fd_[0].load(), d, 0), true);
  return d;
}

// The loop that serves a socket follows from its descriptor number, which cannot be chosen. The
// method therefore keeps creating sockets until one falls on the loop that serves |fd|. The slot
// must be empty on entry, or the CHECK fails.
int32_t EpollSocketLowPort::CreateUdpSocketOnThread(int32_t index, int32_t fd) {
  if (index < 0 || index >= kMaxEndpointIndex) {
    LOG(ERROR) << "EpollSocketLowPort::CreateUdpSocketOnThread endpoint index " << index
               << " out of range";
    return 0;
  }
  if (fd_[index].load() > 0) CHECK(0 && "EpollSocketLowPort::CreateUdpSocketOnThread with old fd open status");
  base::MessageLoop* target = oxa::GetEpollMessageLoop(fd);
  if (target == nullptr || oxa::GetEpollLoopIndexByMessageLoop(target) < 0) {
    LOG(ERROR) << "EpollSocketLowPort::CreateUdpSocketOnThread fd=" << fd
               << " is not served by a protocol loop";
    return 0;
  }
  std::vector<int32_t> aside;
  int32_t e = 0;
  for (int tries = 0;;) {
    int32_t candidate = oxa::EpollCreateFd();
    if (candidate < 0) break;
    if (candidate != fd && oxa::GetEpollMessageLoop(candidate) == target) {
      e = candidate;
      break;
    }
    // An unsuitable socket stays open until the search ends, so its number remains taken and the
    // next try gets a different one. The hundredth refusal ends the search with e still 0.
    aside.push_back(candidate);
    if (++tries >= kMaxCreateTries) {
      LOG(ERROR) << "EpollSocketLowPort::CreateUdpSocketOnThread try count over flow ";
      break;
    }
  }
  // Runs on success and on failure alike, so no socket set aside outlives the call.
  for (int32_t kept : aside) oxa::EpollCloseFd(kept);
  if (e == 0) return 0;
  fd_[index].store(e);
  LOG(INFO) << " EpollSocketLowPort::CreateUdpSocketOnThread old fd= " << fd << " new fd=" << e;
  UpdateFdInforInAddrMap(e, CreateNewFdInfor(e, e, index), true);
  return e;
}

// Only the real socket is bound in the system. A pseudo descriptor takes over the real socket's
// address and just gets a port number to report. An unknown |fd| fails the CHECK.
int32_t EpollSocketLowPort::bind_and_listen(int32_t fd, IPEndPoint address, uint16_t* port) {
  FdInfor fd_info_copy;
  bool found = FindFdInforInAddrMap(fd, &fd_info_copy);
  const FdInfor* fd_info = found ? &fd_info_copy : nullptr;
  CHECK(fd_info);
  int32_t i = fd_info->udp_interface_index;
  if (oxa::channel::system_epoll_port().IsEnabled()) {
    LOG(INFO) << " EpollSocketLowPort::bind_and_listen fd= " << fd << " endpoint_index= " << i
              << " selfIp= " << address.ToString() << ", new_port" << *port;
  }
  if (fd == fd_[i].load()) {
    if (oxa::EpollBindAndListen(fd, address, port, this) != 0) {
      LOG(ERROR) << "EpollSocketLowPort::bind_and_listen failed  on:" << ModeName()
                 << " fd=" << fd;
      return -1;
    }
    // Built from *port as it stands after the bind, not from the port in |address|.
    IPEndPoint self(address.address(), *port);
    {
      std::unique_lock<std::shared_mutex> lock(map_lock_);
      // Kept per index as well as in the record: pseudo descriptors bound later copy it, and the
      // receive path reports it as the local address.
      self_addr_[i] = self;
      auto it = addr_map_.find(fd);
      if (it != addr_map_.end()) it->second->self_address = self;
    }
    LOG(INFO) << " EpollSocketLowPort::bind_and_listen self_endp  on:" << ModeName()
              << " fd=" << fd << " udp_interface_index=" << i << "  self addr= "
              << self.ToString() << ", new_port" << *port;
    return 0;
  }
  // A requested port is reported back unchanged, say 4433; port 0 asks for an allocated one, at
  // first 30000. The number goes to the caller only and does not enter self_address.
  uint16_t chosen = address.port() != 0 ? address.port() : allocate_new_port();
  {
    std::unique_lock<std::shared_mutex> lock(map_lock_);
    auto it = addr_map_.find(fd);
    // Copies the address as it is at this moment, so the real socket has to be bound first for the
    // record to hold a bound address.
    if (it != addr_map_.end()) it->second->self_address = self_addr_[i];
  }
  *port = chosen;
  LOG(INFO) << "EpollSocketLowPort::bind_and_listen on:" << ModeName() << " : pseduo fd=" << fd
            << " new_port=" << chosen;
  return 0;
}

// Server mode only, and |fd| must be known; both are enforced by CHECK. |pSelf| must not be null,
// though it is used for logging alone.
void EpollSocketLowPort::bind_fd_ConnectionID(int32_t fd, uint64_t connection_id,
                                              IPEndPoint* pSelf) {
  CHECK(pSelf);
  LOGITEM_PRINTF(oxa::channel::system_epoll_port(),
                 "EpollSocketLowPort::bind_fd_ConnectionID on: %s ,pseduo fd=%d,ConnectionID=%lu",
                 ModeName(), fd, static_cast<unsigned long>(connection_id));
  CHECK(WorkInServerMode());
  FdInfor r;
  if (!FindFdInforInAddrMap(fd, &r)) {
    LOG(ERROR) << "EpollSocketLowPort::bind_fd_ConnectionID  error, fd=" << fd;
    CHECK(0 && "EpollSocketLowPort::bind_fd_ConnectionID, fd error");
  }
  bool existing = false;
  {
    std::unique_lock<std::shared_mutex> lock(map_lock_);
    auto it = addr_map_.find(fd);
    if (it != addr_map_.end()) it->second->connection_id = connection_id;
    r.connection_id = connection_id;
    auto cid = connectionId_fd_map_.find(connection_id);
    if (cid != connectionId_fd_map_.end()) {
      // The receive path may already have stored a record for this id, pointing at the real
      // socket. Changing simu_fd in place redirects the datagrams that follow to |fd|.
      cid->second->simu_fd = fd;
      existing = true;
    }
  }
  if (existing) {
    if (oxa::channel::system_epoll_port().IsEnabled()) {
      LOG(INFO) << " :AddFdInforInConnectionIdMap ConnectionID= " << connection_id
                << " fd=" << r.fd << " simu_udp_fd=" << fd;
    }
  } else {
    AddFdInforInConnectionIdMap(connection_id, new FdInfor(r));
  }
  if (oxa::channel::system_epoll_port().IsEnabled()) {
    LOG(INFO) << "EpollSocketLowPort::bind_fd_ConnectionID on:" << ModeName()
              << "  new self add " << pSelf->ToString();
  }
}

// The address record keeps the callback for writable events on any descriptor. An unknown |fd| is
// logged and ignored.
void EpollSocketLowPort::register_event_callback(int32_t fd, void* owner, bool is_relay,
                                                 SocketEventCallback callback) {
  int32_t index;
  {
    std::unique_lock<std::shared_mutex> lock(map_lock_);
    auto it = addr_map_.find(fd);
    if (it == addr_map_.end()) {
      LOG(INFO) << "error:EpollSocketLowPort::register_event_callback: fd=" << fd << " not found";
      return;
    }
    it->second->callback = callback;
    it->second->owner = owner;
    index = it->second->udp_interface_index;
  }
  VLOG(1) << "EpollSocketLowPort::register_event_callback:udp_interface_index=" << index
          << " fd=" << fd << ", is_relay=" << is_relay;
  // The epoll loop knows real sockets only, so pseudo descriptors are not registered with it;
  // their datagrams arrive through the real socket's registration.
  if (fd == fd_[index].load()) {
    oxa::RegisterEpollCallback(index, fd, owner, is_relay, callback);
    VLOG(1) << "EpollSocketLowPort::register_event_callback fd=" << fd;
  }
}

// Returns -1 for an unknown descriptor. For a pseudo descriptor the work ends once its records are
// gone, and the real socket stays open for the others.
int32_t EpollSocketLowPort::close_socket(int32_t fd) {
  if (oxa::channel::system_epoll_port().IsEnabled())
    LOG(INFO) << "EpollSocketLowPort::close_socket fd=" << fd;
  // A copy is needed because the connection id is still used after the table's own record has been
  // erased.
  FdInfor r;
  if (!FindFdInforInAddrMap(fd, &r)) {
    LOG(INFO) << "EpollSocketLowPort::close_socket fd error fd=" << fd;
    return -1;
  }
  int32_t i = r.udp_interface_index;
  CheckRunningThread(i);
  RemoveFdFromBlockList(i, fd);
  RemoveSocketInforInTlsData(r.connection_id, fd);
  RemoveFdInforInAddrMap(fd);
  RemoveFdInforInConnectionIdMap(r.connection_id);
  if (fd != fd_[i].load()) return 0;
  // In server mode the shared socket must stay open, so closing it there is treated as a fatal
  // error.
  CHECK(!WorkInServerMode());
  LOG(INFO) << "EpollSocketLowPort::close_socket warning:close system listen fd " << fd;
  // Emptied before the close, so the slot no longer names the descriptor when its number becomes
  // free, and the next create_udp_socket makes a new real socket.
  fd_[i].store(0);
  // Groups already posted for this socket on this loop run before the
  // posted removal, and all of them drop their datagrams.
  AddFdInPendingDeleteQueue(fd);
  if (oxa::EpollCloseFd(fd) < 0) LOG(INFO) << "EpollSocketLowPort::close_socket fd error ,fd=" << fd;
  // The mark must go again: the system may give the same number to a later socket, whose datagrams
  // on this thread would otherwise be dropped too.
  base::MessageLoop::current()->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("EpollSocketLowPort::close_socket"),
      base::BindOnce([](EpollSocketLowPort* self, int32_t fd) {
        self->RemoveFdFromPendingDeleteQueue(fd);
      }, this, fd));
  return 0;
}

base::MessageLoop* EpollSocketLowPort::get_runtime_loop(int32_t fd) {
  return oxa::GetEpollMessageLoop(fd);
}

// Null until slot 0 has a real socket, and again after that socket is closed.
base::MessageLoop* EpollSocketLowPort::GetDefaultRuntimeLoop() {
  int32_t fd = fd_[0].load();
  return fd == 0 ? nullptr : get_runtime_loop(fd);
}

void EpollSocketLowPort::NotifyConnectionClosed(uint64_t connection_id) {
  RemoveFdInforInConnectionIdMap(connection_id);
}

// Takes ownership of |record|. An older record for |fd| is freed, with or without need_delete.
void EpollSocketLowPort::UpdateFdInforInAddrMap(int32_t fd, FdInfor* record, bool need_delete) {
  VLOG(1) << "EpollSocketLowPort::UpdateFdInforInAddrMap" << " fd=" << fd
          << " need_delete=" << need_delete;
  if (need_delete) RemoveFdInforInAddrMap(fd);
  std::unique_lock<std::shared_mutex> lock(map_lock_);
  addr_map_[fd].reset(record);
}

void EpollSocketLowPort::RemoveFdInforInAddrMap(int32_t fd) {
  std::unique_lock<std::shared_mutex> lock(map_lock_);
  auto it = addr_map_.find(fd);
  if (it == addr_map_.end()) return;
  VLOG(1) << "EpollSocketLowPort::RemoveFdInforInAddrMap" << " fd=" << fd;
  addr_map_.erase(it);
}

// Takes ownership of |record|. An id that is already present keeps its old record, and the new one
// is freed on return.
void EpollSocketLowPort::AddFdInforInConnectionIdMap(uint64_t connection_id, FdInfor* record) {
  std::unique_ptr<FdInfor> owned(record);
  // Read before the record enters the table: once the lock is released another thread may erase
  // it, so the log line below uses these copies.
  int32_t fd = record->fd;
  int32_t simu = record->simu_fd;
  {
    std::unique_lock<std::shared_mutex> lock(map_lock_);
    auto it = connectionId_fd_map_.find(connection_id);
    if (it == connectionId_fd_map_.end()) connectionId_fd_map_[connection_id] = std::move(owned);
  }
  LOG(INFO) << " :AddFdInforInConnectionIdMap ConnectionID= " << connection_id << " fd=" << fd
            << " simu_udp_fd=" << simu;
}

void EpollSocketLowPort::RemoveFdInforInConnectionIdMap(uint64_t connection_id) {
  bool found;
  {
    std::unique_lock<std::shared_mutex> lock(map_lock_);
    found = connectionId_fd_map_.erase(connection_id) > 0;
  }
  if (!found) {
    LOG(INFO) << " EpollSocketLowPort::RemoveFdInforInConnectionIdMap connection_id="
              << connection_id << " connection ID not found ";
  } else if (oxa::channel::system_epoll_port().IsEnabled()) {
    LOG(INFO) << " EpollSocketLowPort::RemoveFdInforInConnectionIdMap connection_id="
              << connection_id;
  }
}

// Copies the record under the shared lock, so the result stays usable after another thread erases
// the entry, but it does not follow later changes. |out| is untouched when false is returned.
bool EpollSocketLowPort::FindFdInforInAddrMap(int32_t fd, FdInfor* out) {
  std::shared_lock<std::shared_mutex> lock(map_lock_);
  auto it = addr_map_.find(fd);
  if (it == addr_map_.end()) return false;
  *out = *it->second;
  return true;
}

bool EpollSocketLowPort::FindFdInforInConnectionIdMap(uint64_t connection_id, FdInfor* out) {
  std::shared_lock<std::shared_mutex> lock(map_lock_);
  auto it = connectionId_fd_map_.find(connection_id);
  if (it == connectionId_fd_map_.end()) return false;
  *out = *it->second;
  return true;
}

// Enforces that the caller is on the loop of the index's real socket, where the state kept per
// thread for that socket lives. An empty slot passes, since there is no loop to compare with.
void EpollSocketLowPort::CheckRunningThread(int32_t index) {
  int32_t fd = fd_[index].load();
  if (fd == 0) return;
  base::MessageLoop* expected = get_runtime_loop(fd);
  if (base::MessageLoop::current() == expected) return;
  LOG(ERROR) << "EpollSocketLowPort check running thread error,bind real fd_=" << fd
             << " current threadName: " << ThreadName(base::MessageLoop::current())
             << " it should run on " << ThreadName(expected);
  CHECK(0 && "EpollSocketLowPort check running thread error ");
}

}  // namespace net
