/*
 * Owns the transport's threads and translates between pool descriptors, which callers hold, and
 * the real socket numbers the system gives out. setMaxThreadNum builds the epoll server, the epoll
 * loop and the threads, then starts polling on the receive thread; it has to come before the other
 * calls. A descriptor comes from create_fd or AddExternalSocket, a UDP one is bound and recorded
 * through bind_and_Listen, and close_fd takes it apart again. The descriptor's value picks its
 * protocol thread, so one descriptor stays on one thread. map_lock_ guards the two-way table.
 */
#include "epoll/epoll_loop_thread_pool.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/bind.h"
#include "base/logging.h"
#include "engine/registered_parameters.h"
#include "epoll/epoll_loop.h"
#include "epoll/epoll_server.h"
#include "epoll/quic_socket_utils.h"
#include "epoll/socket_calls.h"

namespace net {

namespace {

// Next pool descriptor; pool descriptors are never handed out twice.
std::atomic<int64_t> pseudo_fd{3};

// These two bits of a descriptor select a thread group, and 0x60000000 in GetThreadIndex is both
// of them together. create_fd counts up from 3, so its descriptors carry neither bit until the
// counter itself reaches 0x20000000.
constexpr int32_t kDownlinkFlag = 0x20000000;
constexpr int32_t kUplinkFlag = 0x40000000;

}  // namespace

EpollLoopThreadPool* EpollLoopThreadPool::GetInstance() {
  // Owns running threads: never deleted, not even at exit.
  static EpollLoopThreadPool* const instance = new EpollLoopThreadPool;
  return instance;
}

// The receive thread starts here because setMaxThreadNum hands its message loop to the epoll
// server.
EpollLoopThreadPool::EpollLoopThreadPool() : receive_thread_("epoll_receive_thead") {
  receive_thread_.Start();
}

EpollLoopThreadPool::~EpollLoopThreadPool() {}

void EpollLoopThreadPool::AddThreads(const char* stem, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    char name[64];
    snprintf(name, sizeof(name), "%s_%d", stem, i);
    auto thread = std::make_unique<base::Thread>(name);
    thread->StartWithOptions(
        base::Thread::Options(base::MessageLoop::TYPE_DEFAULT, kProtocolThreadStackSize));
    // msg_pool_ and threads_ grow in step, so one index names a thread and its loop in both;
    // getMessageLoop depends on this.
    msg_pool_.push_back(thread->message_loop());
    threads_.push_back(std::move(thread));
  }
}

void EpollLoopThreadPool::setMaxThreadNum(int32_t ul, int32_t dl, int32_t total) {
  int32_t bits = 0;
  // Counts the significant bits of total and builds a mask that covers it: total = 2 takes two
  // rounds, giving bits = 2 and mask 3; total = 4 gives bits = 3 and mask 7. GetThreadIndex works
  // with remainders and does not use the mask.
  for (int32_t v = total; v > 0; v >>= 1) ++bits;
  thread_num_bit_mask_ = (1 << bits) - 1;
  LOG(INFO) << "EpollLoopThreadPool::setMaxThreadNum: total_thread_num=" << total
            << " max_bit= " << bits << " thread_num_bit_mask_=" << thread_num_bit_mask_;
  if (epoll_server_ == nullptr) {
    epoll_server_ = new EpollServer(receive_thread_.message_loop());
    epoll_server_->set_timeout_setting(1234000000);
  }
  epoll_loop_ = new EpollLoop(epoll_server_);
  // The order of these three calls fixes the index layout that GetThreadIndex computes with:
  // uplink threads first, then downlink, then general. With ul = 2, dl = 3 and total = 8 the
  // groups are 0-1, 2-4 and 5-7. A count of zero adds nothing.
  AddThreads("ul_protocol", ul);
  AddThreads("dl_protocol", dl);
  AddThreads("protocol", total - ul - dl);
  service_thread_ = std::make_unique<base::Thread>("thread_service_");
  service_thread_->StartWithOptions(
      base::Thread::Options(base::MessageLoop::TYPE_DEFAULT, kServiceThreadStackSize));
  default_loop_ = service_thread_->message_loop();
  thread_num_max_ = total;
  dl_num_ = dl;
  ul_num_ = ul;
  // Polling begins last. The call runs one cycle and posts its successor, so this task returns and
  // the receive loop can still run registrations and other posted work.
  receive_thread_.message_loop()->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("net::EpollLoopThreadPool::setMaxThreadNum"),
      base::BindOnce([](EpollServer* server) {
        LOG(INFO) << "EpollLoop::startLoop... ";
        server->WaitForEventsAndExecuteCallbacks();
      }, epoll_server_));
}

// Maps a descriptor to a thread index by remainder within its group. With ul = 2, dl = 3 and total
// = 8, descriptor 7 goes to 5 + 7 % 3 = 6, 0x40000005 goes to 1, and 0x20000001 goes to 2 + 0 = 2.
// A descriptor with both bits set counts as uplink. If its own group has no threads it falls to
// the general ones, and if there are none of those, to all threads.
int32_t EpollLoopThreadPool::GetThreadIndex(int32_t fd) {
  const int32_t general = thread_num_max_ - ul_num_ - dl_num_;
  if ((fd & 0x60000000) == kDownlinkFlag && dl_num_ > 0) return ul_num_ + fd % dl_num_;
  if ((fd & kUplinkFlag) != 0 && (fd & 0x60000000) != kDownlinkFlag && ul_num_ > 0)
    return fd % ul_num_;
  const bool flagged = (fd & 0x60000000) != 0;
  if (general > 0) {
    // exchange returns the earlier value, so the error is logged once and not on every lookup.
    // Both fallbacks share the flag.
    if (flagged && !empty_group_logged_.exchange(true)) {
      LOG(ERROR) << "EpollLoopThreadPool::GetThreadIndex: no thread for the direction of fd="
                 << fd << ", served by the general threads";
    }
    return ul_num_ + dl_num_ + fd % general;
  }
  if (thread_num_max_ <= 0) return 0;
  if (!empty_group_logged_.exchange(true)) {
    LOG(ERROR) << "EpollLoopThreadPool::GetThreadIndex: no thread for the group of fd=" << fd
               << ", served by all threads";
  }
  return fd % thread_num_max_;
}

base::MessageLoop* EpollLoopThreadPool::getMessageLoop(int32_t fd) {
  // 0 is no pool descriptor, since numbering starts at 3; here it selects the service thread's
  // loop.
  if (fd == 0) return default_loop_;
  int32_t index = GetThreadIndex(fd);
  const int32_t thread_num_max = thread_num_max_;
  // Stops a lookup in a pool without protocol threads: GetThreadIndex then returns 0, which is not
  // below a maximum of 0.
  CHECK(index < thread_num_max);
  VLOG(5) << "EpollLoopThreadPool::getMessageLoop: mapped_sys_fd=" << fd
          << " thread_num_bit_mask_= " << thread_num_bit_mask_ << ", index=" << index
          << ", msg_loop=" << threads_[index]->thread_name();
  return msg_pool_[index];
}

int32_t EpollLoopThreadPool::GetLoopIndex(base::MessageLoop* loop) {
  for (size_t i = 0; i < msg_pool_.size(); ++i) {
    CHECK(msg_pool_[i]);
    if (msg_pool_[i] == loop) return static_cast<int32_t>(i);
  }
  return -1;
}

int32_t EpollLoopThreadPool::create_fd() {
  int sock = CreateUdpSocket();
  if (sock < 0) {
    // Nothing is recorded for a socket that does not exist.
    LOG(ERROR) << "CreateSocket() failed: " << strerror(errno);
    return -1;
  }
  std::unique_lock<std::shared_mutex> lock(map_lock_);
  // A bimap refuses an insert when either side is already present. The descriptor is new, so the
  // CHECK below fails when the socket number still belongs to an older pair. The exclusive lock,
  // which AddExternalSocket also takes, keeps the counter unchanged between the load and the
  // fetch_add.
  windows_socket_map_.insert(SocketMap::value_type(static_cast<int32_t>(pseudo_fd.load()), sock));
  CHECK(windows_socket_map_.left.find(pseudo_fd.load()) != windows_socket_map_.left.end());
  int32_t fd = static_cast<int32_t>(pseudo_fd.fetch_add(1));
  LOG(INFO) << "EpollLoopThreadPool::create_fd, real_sys_fd = " << sock << ", mapped_sys_fd ="
            << fd;
  return fd;
}

int32_t EpollLoopThreadPool::AddExternalSocket(int sock) {
  std::unique_lock<std::shared_mutex> lock(map_lock_);
  int32_t fd = static_cast<int32_t>(pseudo_fd.fetch_add(1));
  windows_socket_map_.insert(SocketMap::value_type(fd, sock));
  LOG(INFO) << "EpollLoopThreadPool::AddExternalSocket, real_sys_fd = " << sock
            << ", mapped_sys_fd =" << fd;
  return fd;
}

// Prepares and binds the socket that create_fd already made; it opens none itself. Returns the
// real socket number and leaves the bound port in *port. After -1 the descriptor is used up and
// must not be bound again.
int EpollLoopThreadPool::CreateSocket(int32_t fd, const IPEndPoint& addr, uint16_t* port) {
  *port = addr.port();
  int sock = GetRealSystemSocket(fd);
  if (sock < 0) {
    LOG(ERROR) << "CreateSocket() failed: " << strerror(errno);
    return -1;
  }
  // Every failure below drops the pair before the socket is closed, so the
  // number the system hands out next never meets a stale pair.
  auto fail = [this, fd, sock]() {
    EraseMapping(fd);
    GetEpollSocketCalls().close.load()(sock);
    return -1;
  };
  if (QuicSocketUtils::SetGetAddressInfo(sock) != 0) {
    LOG(ERROR) << "IP detection not supported" << strerror(errno);
    return fail();
  }
  if (!QuicSocketUtils::SetSocketRecvSize(sock, kSocketBufferSize) ||
      !QuicSocketUtils::SetSocketSendSize(sock, kSocketBufferSize)) {
    return fail();
  }
  sockaddr_storage raw_addr;
  socklen_t raw_addr_len = sizeof(raw_addr);
  CHECK(addr.ToSockAddr(reinterpret_cast<sockaddr *>(&raw_addr), &raw_addr_len));
  if (GetEpollSocketCalls().bind.load()(sock, reinterpret_cast<sockaddr*>(&raw_addr),
                                        raw_addr_len) != 0) {
    LOG(ERROR) << "Bind failed: port is " << addr.port() << " error:" << strerror(errno);
    return fail();
  }
  VLOG(1) << "Listening on " << addr.ToString();
  // With port 0 the kernel chooses, so the actual number has to be read back; bind_and_Listen
  // records the address with that port.
  if (addr.port() == 0) {
    sockaddr_storage bound;
    socklen_t bound_len = sizeof(bound);
    IPEndPoint self;
    if (GetEpollSocketCalls().getsockname.load()(sock, reinterpret_cast<sockaddr*>(&bound),
                                                 &bound_len) != 0 ||
        !self.FromSockAddr(reinterpret_cast<sockaddr*>(&bound), bound_len)) {
      LOG(ERROR) << "Unable to get self address.  Error: " << strerror(errno);
      return fail();
    }
    *port = self.port();
    VLOG(1) << "Kernel assigned port is " << *port;
  }
  return sock;
}

int32_t EpollLoopThreadPool::bind_and_Listen(int32_t fd, const IPEndPoint& address,
                                             uint16_t* port, EpollSocketLowPort* owner) {
  VLOG(10) << "EpollLoopThreadPool::bind_and_Listen:fd=" << fd << " addr=" << address.ToString()
           << "new_port=" << *port << "socket_port" << owner;
  // This refusal leaves the socket open and paired, so the descriptor still has to be closed; a
  // failed CreateSocket has already released both.
  if (oxa::param::system_net_closed().value() > 0) return -1;
  if (CreateSocket(fd, address, port) < 0) return -1;
  epoll_loop_->AddFdInLoop(fd, FD_TYPE_UDP, IPEndPoint(address.address(), *port), owner);
  return 0;
}

int32_t EpollLoopThreadPool::close_fd(int32_t fd) {
  // Uses the lookup that returns -1, so closing a descriptor a second time ends in an error result
  // and not in the CHECK of GetRealSystemSocket.
  int sock = FindRealSystemSocket(fd);
  LOG(INFO) << "EpollLoopThreadPool::close_fd, real_sys_fd = " << sock << ", mapped_sys_fd ="
            << fd;
  if (sock < 0) {
    LOG(ERROR) << "EpollLoopThreadPool::close_fd: no socket for mapped_sys_fd =" << fd;
    return -1;
  }
  // Record, pair, then the socket: once the number is free again, nothing
  // refers to it any more. The receive thread unregisters and closes it, so
  // no read of it runs beside the close.
  int32_t result = epoll_loop_->DropFd(fd, sock);
  EraseMapping(fd);
  epoll_loop_->UnregisterAndClose(sock);
  return result;
}

int EpollLoopThreadPool::FindRealSystemSocket(int32_t fd) {
  std::shared_lock<std::shared_mutex> lock(map_lock_);
  auto it = windows_socket_map_.left.find(fd);
  return it == windows_socket_map_.left.end() ? -1 : it->second;
}

// For callers whose descriptor must have a pair: a missing one dumps the table to the verbose log
// and then fails the CHECK. FindRealSystemSocket is the variant that tolerates it.
int EpollLoopThreadPool::GetRealSystemSocket(int32_t fd) {
  VLOG(3) << "EpollLoopThreadPool::GetRealSystemSocket, mapped_sys_fd=" << fd;
  std::shared_lock<std::shared_mutex> lock(map_lock_);
  auto it = windows_socket_map_.left.find(fd);
  if (it == windows_socket_map_.left.end()) {
    for (const auto& pair : windows_socket_map_.left)
      VLOG(1) << "windows_socket_map_ :" << pair.first << " " << pair.second;
  }
  CHECK(it != windows_socket_map_.left.end()) << "System Socket Not exist";
  return it->second;
}

int32_t EpollLoopThreadPool::GetMappedSystemSocket(int sock) {
  VLOG(3) << "EpollLoopThreadPool::GetMappedSystemSocket, real_sys_fd=" << sock;
  std::shared_lock<std::shared_mutex> lock(map_lock_);
  auto it = windows_socket_map_.right.find(sock);
  // 0 can mean "no pair" because pool numbering starts at 3.
  return it == windows_socket_map_.right.end() ? 0 : it->second;
}

// Erasing through the left view removes the pair in both directions. The result tells whether
// there was one: ClearSystemSocketMapping insists on it, while close_fd and CreateSocket ignore
// it.
bool EpollLoopThreadPool::EraseMapping(int32_t fd) {
  std::unique_lock<std::shared_mutex> lock(map_lock_);
  return windows_socket_map_.left.erase(fd) > 0;
}

void EpollLoopThreadPool::ClearSystemSocketMapping(int32_t fd) {
  LOG(INFO) << "EpollLoopThreadPool::ClearSystemSocketMapping, mapped_sys_fd=" << fd;
  CHECK(EraseMapping(fd)) << "Mapped Socket Not exist";
}

}  // namespace net
