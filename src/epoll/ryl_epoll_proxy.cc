/*
 * Routes socket events to the users of descriptors and packets from them to the low port, using
 * tables that each thread keeps for itself, one pair per work mode. bindLocalAddr registers the
 * event callback and then puts the user's record on the calling thread and, by posted tasks, on
 * the other loops; CloseEndpoint takes it off the same way. epoll_event_cb recovers the proxy from
 * its tag and runs the read drain or the write callback on the loop that owns the descriptor.
 * Since a thread touches only its own tables, they need no lock; the mutex guards just the
 * creation of the shared key.
 */
#include "epoll/ryl_epoll_proxy.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/bind.h"
#include "base/logging.h"
#include "base/message_loop.h"
#include "base/time.h"
#include "engine/registered_parameters.h"
#include "epoll/epoll_loop_thread_pool.h"
#include "epoll/epoll_module.h"
#include "platform/tls_key.h"
#include "quic/core/quic_utils.h"
#include "transport/quic_engine.h"
#include "transport/udp_packet.h"

namespace net {

using oxa::QuicThreadPoolGetMessageLoop;

namespace {

// Per-thread array of WORK_MODE_MAX tables. The key has no destructor: the
// records live as long as the loop threads, that is until the process ends.
TlsKey g_proxy_key;
std::mutex g_proxy_key_mu;

// A drain logs "too busy" each time this many datagrams passed.
constexpr int kBusyDrainCount = 128;

}  // namespace

// The first proxy creates the key and later ones find its index set. The tag stores this proxy's
// address, so the proxy must stay where it was built as long as events can arrive.
RylEpollProxy::RylEpollProxy(QuicEngine* engine)
    : tag_{epoll_proxy_magic, this}, engine_(engine) {
  std::lock_guard<std::mutex> lock(g_proxy_key_mu);
  if (g_proxy_key.index == TLS_OUT_OF_INDEXES) {
    if (tls_key_create(&g_proxy_key, nullptr) != 0) {
      LOG(ERROR) << "RylEpollProxy relay_thread_local_init failed";
      exit(1);
    }
    LOG(INFO) << "RylEpollProxy create tls key " << g_proxy_key;
  }
}

RylEpollProxy::~RylEpollProxy() {}

SocketLowPort* RylEpollProxy::low_port() const { return engine_->low_port(); }

const char* RylEpollProxy::ModeName() const {
  return engine_->container() ? engine_->container()->GetModeName() : "ERROR SYSTEM";
}

int32_t RylEpollProxy::layer() const { return engine_->layer(); }

// The mode picks the table, so a descriptor is found again only while the proxy reports the mode
// it was added under; a missing container counts as UE_MODE.
int32_t RylEpollProxy::WorkMode() const {
  return engine_->container() ? engine_->container()->WorkMode() : UE_MODE;
}

RylEpollProxy::EpollTlsInfo* RylEpollProxy::GetTlsInfo() { return TlsInfoOfMode(WorkMode()); }

// A thread's first call allocates its whole array, so later calls get the same records and
// pointers to them stay good. A mode outside 0 to WORK_MODE_MAX - 1 fails the CHECK instead of
// reading past the array.
RylEpollProxy::EpollTlsInfo* RylEpollProxy::TlsInfoOfMode(int32_t mode) {
  auto* records = static_cast<EpollTlsInfo*>(tls_get_value(&g_proxy_key));
  if (records == nullptr) {
    records = new EpollTlsInfo[WORK_MODE_MAX];
    if (tls_set_value(&g_proxy_key, records) != 0) CHECK(0 && "ryl_relay_thread_local_set failed");
  }
  EpollTlsInfo* pEpoll_tls_info_ = mode >= 0 && mode < WORK_MODE_MAX ? &records[mode] : nullptr;
  CHECK(pEpoll_tls_info_);
  return pEpoll_tls_info_;
}

const char* RylEpollProxy::DirectionName(int32_t direction) {
  switch (direction) {
    case kDirectionDUL: return "kDirectionDUL ";
    case kDirectionDL: return "kDirectionDL ";
    case kDirectionUL: return "kDirectionUL  ";
    default: return "NULL";
  }
}

int32_t RylEpollProxy::CreateUdpSocket(int32_t endpoint_index, int32_t direction) {
  int32_t d = low_port()->create_udp_socket(endpoint_index, direction);
  LOG(INFO) << " \tFd ThreadDump: " << "\tL" << layer() << " Thread: "
            << (d > 0 ? oxa::GetEpollLoopIndexByFd(d) : -1) << " \t" << DirectionName(direction)
            << "\t " << ModeName() << "   \t\t\tfd " << d;
  return d;
}

int32_t RylEpollProxy::bindLocalAddr(int32_t fd, SocketDataInHandler* user,
                                     const IPEndPoint& local, uint16_t* port) {
  int32_t r = low_port()->bind_and_listen(fd, local, port);
  // Built after the bind, so it carries the port that bind_and_listen left in *port.
  IPEndPoint bound(local.address(), *port);
  if (r == -1) {
    LOG(ERROR) << "RylEpollProxy bindLocalAddr error on: " << bound.ToString() << " on "
               << ModeName() << " cause=" << strerror(errno);
    return -1;
  }
  // An event handled on a thread that has no record yet is logged by processUdpDataIn and its
  // datagrams are left unread.
  low_port()->register_event_callback(fd, owner_tag(), false, &RylEpollProxy::epoll_event_cb);
  VLOG(1) << "RylEpollProxy bindLocalAddr ok on: " << bound.ToString() << " fd is: " << fd
          << " on " << ModeName();
  EpollProxyUser record{fd, user, bound};
  AddUserInThread(record);
  base::MessageLoop* current = base::MessageLoop::current();
  for (base::MessageLoop* loop : EpollLoopThreadPool::GetInstance()->getMessageLoops()) {
    if (loop == current) continue;
    // The task calls into this proxy to find its mode, so the proxy must outlive the posted tasks.
    loop->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("RylEpollProxy::bindLocalAddr"),
                   base::BindOnce([](RylEpollProxy* self, EpollProxyUser u) {
                     self->AddUserInThread(u);
                   }, this, record));
  }
  return r;
}

void RylEpollProxy::AddUserInThread(const EpollProxyUser& user) {
  VLOG(1) << "RylEpollProxy::AddUserInThread for fd " << user.fd << " on " << ModeName()
          << " on thread: " << base::MessageLoop::current();
  GetTlsInfo()->socket_data_map_[user.fd] = user;
}

void RylEpollProxy::RemoveUserInThread(int32_t fd) {
  EpollTlsInfo* info = GetTlsInfo();
  auto it = info->socket_data_map_.find(fd);
  if (it == info->socket_data_map_.end()) return;
  VLOG(1) << "RylEpollProxy::RemoveUserInThread:  on " << ModeName() << " "
          << it->second.local.ToString() << " in socket_data_map_!"
          << " on thread: " << base::MessageLoop::current();
  info->socket_data_map_.erase(it);
  info->write_callback_map_.erase(fd);
}

void RylEpollProxy::RemoveUserOfModeInThread(int32_t mode, int32_t fd) {
  EpollTlsInfo* info = TlsInfoOfMode(mode);
  info->socket_data_map_.erase(fd);
  info->write_callback_map_.erase(fd);
}

// The calling thread forgets the descriptor at once, the other loops when their tasks run.
void RylEpollProxy::CloseEndpoint(int32_t fd) {
  LOG(INFO) << "RylEpollProxy::CloseEndpoint, fd=" << fd << " On " << ModeName() << " layer "
            << layer();
  low_port()->close_socket(fd);
  RemoveUserInThread(fd);
  base::MessageLoop* current = base::MessageLoop::current();
  const int32_t mode = WorkMode();
  for (base::MessageLoop* loop : EpollLoopThreadPool::GetInstance()->getMessageLoops()) {
    if (loop == current) continue;
    loop->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("RylEpollProxy::CloseEndpoint"),
                   base::BindOnce(&RylEpollProxy::RemoveUserOfModeInThread, mode, fd));
  }
}

void RylEpollProxy::DisabledUdpEvent(int32_t fd) {
  LOG(INFO) << "DisabledUdpEvent fd=" << fd;
  // The socket stays open and registered: later data events here find no user and leave the
  // datagrams unread.
  RemoveUserInThread(fd);
}

void RylEpollProxy::ResetUdpEvent(int32_t fd) {
  LOG(INFO) << "ResetUdpEvent fd=" << fd;
  GetTlsInfo()->write_callback_map_.erase(fd);
}

int32_t RylEpollProxy::udpSend(int32_t fd, const char* data, int32_t length,
                               const IPEndPoint& local, const IPEndPoint& peer,
                               const WriteCompletionCallback& callback,
                               const int32_t* packet_flag) {
  CHECK(fd > 0);
  int32_t send_class = packet_flag != nullptr && *packet_flag != 0 ? 2 : 1;
  int32_t r = low_port()->send_socket_data(fd, send_class, data, length, &local, &peer, &callback);
  VLOG(1) << "RylEpollProxy::udpSend fd= " << fd << " on " << ModeName() << " send len " << r;
  EpollTlsInfo* info = GetTlsInfo();
  // Only the first send records a writer, whatever the send returned. Later sends with another
  // callback change nothing until ResetUdpEvent or a removal clears the entry.
  if (info->write_callback_map_.find(fd) == info->write_callback_map_.end())
    info->write_callback_map_[fd] = EpollProxyWriter{fd, local, peer, callback};
  VLOG(3) << "RylEpollProxy::udpSend fd= " << fd << " send data len=" << length << " send=" << r
          << " data=" << QuicUtils::StringToHexASCIIDump(data, static_cast<size_t>(length));
  return r;
}

void RylEpollProxy::epoll_event_cb(int32_t fd, IPEndPoint local, int32_t events, void* owner) {
  auto* pRylEpollProxy = static_cast<OwnerTag*>(owner);
  // The tag is checked before its proxy pointer is followed.
  CHECK(pRylEpollProxy->epoll_proxy_magic_ == epoll_proxy_magic);
  RylEpollProxy* proxy = pRylEpollProxy->proxy;
  VLOG(1) << "RylEpollProxy::epoll_event_cb fd=" << fd << " on" << proxy->ModeName()
          << " evt_type=" << events;
  // The bits are tested one by one because a single call may carry several. The proxy is read
  // again after both handlers, so a user must not delete it from inside them.
  if (events & kSocketEventData) proxy->processUdpDataIn(fd, local);
  if (events & kSocketEventCanWrite) proxy->UdpCanWrite(fd, local);
  if (events & kSocketEventError) LOG(INFO) << "EPOLL ERROR";
  VLOG(1) << "RylEpollProxy::epoll_event_cb fd=" << fd << " end" << " on" << proxy->ModeName();
}

bool RylEpollProxy::processUdpDataIn(int32_t fd, const IPEndPoint& local) {
  const bool timed = oxa::param::system_enable_packet_history().value() != 0 ||
                     oxa::param::system_DumpHop().value() != 0;
  base::TimeTicks start = timed ? base::TimeTicks::Now() : base::TimeTicks();
  CHECK(base::MessageLoop::current() == QuicThreadPoolGetMessageLoop(fd));
  VLOG(1) << "RylEpollProxy processUdpDataIn begin,self addr is " << local.ToString();
  EpollTlsInfo* info = GetTlsInfo();
  auto it = info->socket_data_map_.find(fd);
  if (it == info->socket_data_map_.end()) {
    LOG(INFO) << "RylEpollProxy processUdpDataIn warning,self ip is " << local.ToString()
              << " fd " << fd;
    return false;
  }
  // Copied out because a user that binds or closes a descriptor during the drain changes the map
  // and can invalidate the iterator.
  SocketDataInHandler* user = it->second.user;
  char buffer[kUdpPacketBufferSize];
  int32_t length = 0;
  IPEndPoint peer;
  int count = 0;
  int packets = 0;
  int64_t total = 0;
  uint64_t connection_id = 0;
  while (low_port()->read_socket_data(fd, buffer, &length, &peer) > 0) {
    // For the log only: the id is taken from bytes 1 to 8 of the first packet, so 9 bytes are
    // needed; a packet of 8 leaves it 0.
    if (packets == 0 && length > 8) memcpy(&connection_id, buffer + 1, sizeof(connection_id));
    ++packets;
    total += length;
    bool more = user->processSocketDataIn(fd, local, peer, buffer, length);
    // The 129th datagram of a drain logs and restarts the count at 0; the drain itself goes on.
    if (++count > kBusyDrainCount) {
      count = 0;
      VLOG(1) << "error:RylEpollProxy::UdpDataIn too busy...";
    }
    if (!more) break;
  }
  if (timed) {
    LOG(INFO) << "RylEpollProxy processUdpDataIn end,self addr is " << local.ToString()
              << " connectionId= " << connection_id << " L" << layer()
              << " packetCnt=" << packets << " total read len=" << total
              << " cost us:" << (base::TimeTicks::Now() - start).InMicroseconds();
  }
  return true;
}

bool RylEpollProxy::UdpCanWrite(int32_t fd, const IPEndPoint& local) {
  CHECK(base::MessageLoop::current() == QuicThreadPoolGetMessageLoop(fd));
  EpollTlsInfo* info = GetTlsInfo();
  auto it = info->write_callback_map_.find(fd);
  if (it == info->write_callback_map_.end()) {
    LOG(INFO) << "RylEpollProxy::UdpCanWrite Can't find fd in map! fd=" << fd;
    return true;
  }
  // A writer recorded for another local address is not run.
  if (it->second.local == local) {
    // Run on a copy, since the callback may reach ResetUdpEvent or CloseEndpoint, which destroy
    // the stored one.
    WriteCompletionCallback callback = it->second.callback;
    callback.Run(1);
  } else {
    LOG(INFO) << "Callback info mismatch with local map! when recv UDP can write";
  }
  return true;
}

bool RylEpollProxy::HasUserInThreadForTest(int32_t fd) {
  return GetTlsInfo()->socket_data_map_.count(fd) > 0;
}

bool RylEpollProxy::HasWriterInThreadForTest(int32_t fd) {
  return GetTlsInfo()->write_callback_map_.count(fd) > 0;
}

}  // namespace net
