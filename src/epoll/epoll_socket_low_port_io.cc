// Receive path (per-thread queues) and send path (block lists) of the epoll
// low port.
#include <cstring>
#include <mutex>
#include <vector>

#include "base/bind.h"
#include "base/logging.h"
#include "base/message_loop.h"
#include "engine/registered_parameters.h"
#include "epoll/epoll_loop_thread_pool.h"
#include "epoll/epoll_module.h"
#include "epoll/epoll_socket_low_port.h"
#include "platform/tls_key.h"
#include "quic/core/quic_utils.h"
#include "transport/quic_engine.h"

namespace net {

namespace {

// Per-thread array of WORK_MODE_MAX receive records; the key's destructor
// frees a thread's array when the thread ends.
TlsKey g_socket_data_key;
// The key is shared by every port in the process, so it must be created once, however many threads
// ask for their records first.
std::once_flag g_socket_data_key_once;

}  // namespace

// Runs on the ending thread with that thread's array; delete[] matches the new[] in GetTlsInfor.
void EpollSocketLowPort::socket_data_clean(void* value) {
  VLOG(1) << "EpollSocketLowPort::socket_data_clean";
  delete[] static_cast<TlsInfor*>(value);
}

// Gives the calling thread its own record for the port's current mode, creating the array on first
// use. No lock is needed, because a thread reaches only its own array. Ports of the same mode on
// one thread share a record, while different modes are kept apart.
EpollSocketLowPort::TlsInfor* EpollSocketLowPort::GetTlsInfor() {
  std::call_once(g_socket_data_key_once, [] {
    CHECK_EQ(tls_key_create(&g_socket_data_key, &EpollSocketLowPort::socket_data_clean), 0);
  });
  auto* pCurrent = static_cast<TlsInfor*>(tls_get_value(&g_socket_data_key));
  if (pCurrent == nullptr) {
    pCurrent = new TlsInfor[WORK_MODE_MAX];
    tls_set_value(&g_socket_data_key, pCurrent);
    // Had the value not been stored, each later call would build a fresh, empty array and queued
    // datagrams would seem to vanish.
    auto* pCheck = static_cast<TlsInfor*>(tls_get_value(&g_socket_data_key));
    CHECK(pCheck == pCurrent);
  }
  int32_t mode = WorkMode();
  // The mode is used as an array index, so WORK_MODE_MAX itself is already out of range.
  CHECK(mode < WORK_MODE_MAX) << "quic_engine_->container()->WorkMode() < WORK_MODE_MAX";
  return &pCurrent[mode];
}

// Marks |fd| on the calling thread only, so it must run on the thread whose queues should refuse
// the descriptor.
void EpollSocketLowPort::AddFdInPendingDeleteQueue(int32_t fd) {
  GetTlsInfor()->pending_delete.insert(fd);
  if (oxa::channel::system_epoll_port().IsEnabled()) {
    LOG(INFO) << "EpollSocketLowPort::AddFdInPendingDeleteQueue fd=" << fd
              << " workmode=" << ModeName();
  }
}

void EpollSocketLowPort::RemoveFdFromPendingDeleteQueue(int32_t fd) {
  GetTlsInfor()->pending_delete.erase(fd);
  if (oxa::channel::system_epoll_port().IsEnabled()) {
    LOG(INFO) << "EpollSocketLowPort::RemoveFdFromPendingDeleteQueue fd=" << fd
              << " workmode=" << ModeName();
  }
}

// Answers for the calling thread and the current mode; another thread may give a different answer
// for the same |fd|.
bool EpollSocketLowPort::IsFdInPendingDeleteQueue(int32_t fd) {
  return GetTlsInfor()->pending_delete.count(fd) > 0;
}

// Runs on the real socket's loop unless in APP_MODE. It works out which descriptor the group
// belongs to, then queues the datagrams on the thread serving that descriptor, where
// read_socket_data will look for them. A refused group is freed on return together with its
// datagrams.
void EpollSocketLowPort::add_socket_data(std::unique_ptr<ConnectionIdDataList> group) {
  const bool dump_hop = oxa::param::system_DumpHop().value() != 0;
  const int32_t mode = WorkMode();
  if (dump_hop) {
    LOG(INFO) << "epoll loop recv msg_seq=" << group->msg_seq;
    for (auto& datagram : group->datagrams) datagram->packet.AddHopTrace("add L1 net data");
  }
  const EpollFdInfo& reg = group->record;
  // Outside APP_MODE the registration must still name the descriptor the group was read from, and
  // its index must be 0 to 7; an index of 8 is refused.
  bool accepted = (reg.fd == group->fd && reg.endpoint_index >= 0 &&
                   reg.endpoint_index < kMaxEndpointIndex) || mode == APP_MODE;
  if (!accepted) {
    LOG(INFO) << "EpollSocketLowPort::add_socket_data error,fd=" << reg.fd;
    return;
  }
  int32_t i = reg.endpoint_index;
  // close_socket has marked the descriptor on this thread, so groups posted before the close end
  // here.
  if (mode == UE_MODE && IsFdInPendingDeleteQueue(group->fd)) {
    LOG(INFO) << "EpollSocketLowPort::add_socket_data check fd is deleted ,fd=" << group->fd;
    return;
  }
  if (mode != APP_MODE) CheckRunningThread(i);
  // Stays the real descriptor unless the connection id leads to another one below.
  int32_t report_fd = group->fd;
  IPEndPoint local;
  {
    // bind_and_listen may write this address from another thread, so it is copied under the lock.
    std::shared_lock<std::shared_mutex> lock(map_lock_);
    local = self_addr_[i];
  }
  if (mode != UE_MODE) {
    FdInfor r;
    // For example, the first group with id 77 on real descriptor 12 finds nothing, stores a 12/12
    // record and is reported on 12. Once bind_fd_ConnectionID has tied 77 to 100002, the next
    // group is reported on 100002.
    if (FindFdInforInConnectionIdMap(group->connection_id, &r)) {
      if (r.simu_fd != 0) report_fd = r.simu_fd;
    } else {
      FdInfor* record = CreateNewFdInfor(group->fd, group->fd, i);
      record->connection_id = group->connection_id;
      record->self_address = local;
      AddFdInforInConnectionIdMap(group->connection_id, record);
      if (oxa::channel::system_epoll_port().IsEnabled()) {
        LOG(INFO) << "EpollSocketLowPort save connectionId_fd_map_:" << ModeName()
                  << " connectionId= " << group->connection_id << " fd=" << group->fd
                  << ", self_address=" << local.ToString();
      }
    }
  }
  // Chosen by the reporting descriptor, not the real one, so a connection's datagrams are handled
  // on its own loop.
  base::MessageLoop* target = get_runtime_loop(report_fd);
  Delivery delivery;
  // Callback and owner come from the real socket's registration, even when a pseudo descriptor is
  // reported; the receiver tells endpoints apart by the descriptor it is given.
  delivery.callback = reg.callback;
  delivery.owner = reg.context;
  delivery.fd = report_fd;
  delivery.local = local;
  if (dump_hop) {
    for (auto& datagram : group->datagrams) datagram->packet.AddHopTrace("Dispatch L1 net data");
  }
  // Moves the whole list out, so the group's datagrams must not be used past this point.
  auto datagrams = std::make_unique<DatagramQueue>(std::move(group->datagrams));
  if (base::MessageLoop::current() == target) {
    add_data_2_tlsbuffer(report_fd, std::move(datagrams), delivery);
  } else {
    // The list crosses to the other thread as a raw pointer, and the task takes ownership back
    // before doing anything else.
    target->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("EpollSocketLowPort::add_socket_data"),
                     base::BindOnce([](EpollSocketLowPort* self, int32_t fd, DatagramQueue* raw,
                                       Delivery d) {
                       self->add_data_2_tlsbuffer(fd, std::unique_ptr<DatagramQueue>(raw), d);
                     }, this, report_fd, datagrams.release(), delivery));
  }
  if (oxa::channel::system_epoll_port().IsEnabled()) {
    LOG(INFO) << ModeName() << " add_socket_data  fd=" << report_fd
              << " connectionId=" << group->connection_id << " udp_interface_index= " << i
              << " self_addr=" << local.ToString();
  }
}

// Must run on the loop serving |fd|, since both the queue and its reader use this thread's record.
// The datagrams are queued before the callback runs, so the receiver can fetch them from within
// it.
void EpollSocketLowPort::add_data_2_tlsbuffer(int32_t fd, std::unique_ptr<DatagramQueue> data_list,
                                              const Delivery& delivery) {
  TlsInfor* info = GetTlsInfor();
  // Tested here as well because this may be a posted task, and the check in add_socket_data looked
  // at another thread's set.
  if (info->pending_delete.count(fd) > 0) {
    LOG(INFO) << "EpollSocketLowPort::add_data_2_tlsbuffer, found fd is deleted ,fd=" << fd;
    return;
  }
  auto& queue = info->socket_data_map[fd];
  if (!queue) {
    queue = std::move(data_list);
  } else {
    // Moves the list nodes without copying packets and keeps arrival order: a queue of a, b joined
    // with c becomes a, b, c, and the incoming list is left empty.
    queue->splice(queue->end(), *data_list);
    CHECK(data_list->empty() && "data_list must be empty after splice");
  }
  // The datagrams stay queued in this case, and a later read_socket_data can still fetch them.
  if (delivery.callback == nullptr) {
    LOG(INFO) << "EpollSocketLowPort::add_data_2_tlsbuffer, failed to get call back ,fd=" << fd;
    return;
  }
  delivery.callback(fd, delivery.local, kSocketEventData, delivery.owner);
}

// Fetches one datagram per call and returns its length, or 0 when nothing is queued. |length| is
// output only and is not read as a capacity, so |buffer| needs room for 2 * kMaxPacketSize bytes.
// Must be called on the loop serving |fd|; on another thread the queue is not found.
int32_t EpollSocketLowPort::read_socket_data(int32_t fd, char* buffer, int32_t* length,
                                             IPEndPoint* from) {
  TlsInfor* info = GetTlsInfor();
  VLOG(3) << "EpollSocketLowPort::read_socket_data on:" << ModeName() << "fd=" << fd
          << " real fd=" << fd_[0].load() << ", this: " << this
          << ", pSocketDataMap: " << &info->socket_data_map;
  auto it = info->socket_data_map.find(fd);
  if (it == info->socket_data_map.end()) return 0;
  // An emptied queue is dropped by the read after the last datagram: with two queued, the third
  // call erases the entry and returns 0.
  if (it->second->empty()) {
    info->socket_data_map.erase(it);
    return 0;
  }
  // Refers into the list, so it is valid only until pop_front below.
  std::unique_ptr<RecvDatagram>& datagram = it->second->front();
  // Lengths on the queue are at least kMinReceivedDatagram.
  const size_t datalen = static_cast<size_t>(datagram->packet.length);
  *length = datagram->packet.length;
  CHECK(datalen <= 2 * kMaxPacketSize);
  memcpy(buffer, datagram->packet.data, datalen);
  *from = datagram->from;
  uint64_t connection_id;
  // The connection id is the eight bytes after the first byte, taken in the machine's own byte
  // order. They are unaligned, hence memcpy rather than a pointer cast.
  memcpy(&connection_id, datagram->packet.data + 1, sizeof(connection_id));
  auto peer = info->peer_map.find(connection_id);
  if (peer == info->peer_map.end()) {
    info->peer_map[connection_id] = PeerEntry{*from, fd};
    LOG(INFO) << "UE ip address changed, came first data connectionId = " << connection_id
              << ", fd=" << fd << ", new_peer_address=" << from->ToString();
  } else if (peer->second.address.ToString() != from->ToString()) {
    LOG(INFO) << "UE ip address changed, connectionId = " << connection_id << ", fd=" << fd
              << ", old addr=" << peer->second.address.ToString()
              << ", new_peer_address=" << from->ToString();
    // The descriptor is replaced along with the address, so the entry is cleaned up when the
    // latest one to store it closes.
    peer->second = PeerEntry{*from, fd};
  }
  if (oxa::channel::system_epoll_port().IsEnabled()) {
    LOG(INFO) << "EpollSocketLowPort::read_socket_data return on:" << ModeName()
              << " L2 packet seq =" << datagram->packet.seq << "  fd=" << fd
              << ", from=" << from->ToString() << " datalen=" << datalen << " "
              << QuicUtils::StringToHexASCIIDump(datagram->packet.data,
                                                 datalen);
  }
  if (oxa::param::system_DumpHop().value() != 0) {
    datagram->packet.AddHopTrace("Fetch by quic");
    datagram->packet.DumpHopTrace(quic_engine_ ? quic_engine_->layer() : 1, connection_id);
  }
  // Frees the datagram, so this has to follow the last use of its packet; the length was copied
  // out earlier.
  it->second->pop_front();
  return *length;
}

// The queues belong to the thread serving |fd|. On that thread they are cleared at once, otherwise
// by a posted task, so they may still exist when this returns.
void EpollSocketLowPort::RemoveSocketInforInTlsData(uint64_t connection_id, int32_t fd) {
  base::MessageLoop* loop = get_runtime_loop(fd);
  LOG(INFO) << "EpollSocketLowPort::RemoveSocketInforInTlsData fd=" << fd
            << " current thread: " << (base::MessageLoop::current()
                                           ? base::MessageLoop::current()->thread_name() : "");
  if (base::MessageLoop::current() == loop) {
    SafeRemoveTlsData(connection_id, fd);
    return;
  }
  loop->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("EpollSocketLowPort::RemoveSocketInforInTlsData"),
                 base::BindOnce([](EpollSocketLowPort* self, uint64_t id, int32_t fd) {
                   self->SafeRemoveTlsData(id, fd);
                 }, this, connection_id, fd));
}

// Must run on the loop serving |fd|. Datagrams still queued for the descriptor are freed unread.
void EpollSocketLowPort::SafeRemoveTlsData(uint64_t connection_id, int32_t fd) {
  LOG(INFO) << "EpollSocketLowPort::SafeRemoveTlsData fd=" << fd << " current thread "
            << (base::MessageLoop::current() ? base::MessageLoop::current()->thread_name() : "");
  TlsInfor* info = GetTlsInfor();
  info->socket_data_map.erase(fd);
  info->peer_map.erase(connection_id);
  // Every peer entry this descriptor stored goes with it; in UE_MODE the
  // record's own id is 0 and would leave them for the life of the thread.
  for (auto it = info->peer_map.begin(); it != info->peer_map.end();) {
    // erase returns the following position, because an erased iterator can no longer be advanced.
    if (it->second.fd == fd)
      it = info->peer_map.erase(it);
    else
      ++it;
  }
}

// Send path.

int32_t EpollSocketLowPort::send_socket_data(int32_t fd, int32_t /*send_class*/, const char* data,
                                             int32_t length, const IPEndPoint* /*self*/,
                                             const IPEndPoint* peer,
                                             const WriteCompletionCallback* completion) {
  // The local address comes from the descriptor's record, so the |self| argument has no effect.
  // |peer| must not be null.
  FdInfor r;
  if (!FindFdInforInAddrMap(fd, &r)) {
    LOG(INFO) << " error: EpollSocketLowPort::send_socket_data fd= " << fd << "not found ";
    return -2;
  }
  int32_t i = r.udp_interface_index;
  // A pseudo descriptor cannot send by itself; its data goes out through the real socket of its
  // index.
  int32_t real = fd_[i].load();
  int32_t result = oxa::EpollSendSocketData(ModeName(), real, data, length, r.self_address, *peer,
                                            completion);
  if (oxa::channel::system_epoll_port().IsEnabled() || result == -1) {
    LOG(INFO) << "EpollSocketLowPort::send_socket_data  with real fd_" << real << " fd=" << fd
              << ", self_address" << r.self_address.ToString()
              << ", peer_address=" << peer->ToString() << " send data len=" << result
              << " udp_interface_index=" << i;
  }
  // Only -1 means waiting for the socket to become writable. Other results, -2 among them, go
  // straight back to the caller without a later writable event.
  if (result == -1) {
    AddFdInBlockList(i, fd);
    // Listed first, then marked and armed again: a writable report that ran
    // between the loop's arming and the listing has taken the list without
    // this descriptor.
    EpollLoopThreadPool::GetInstance()->GetEpollLoop()->MarkBlocked(real);
  }
  return result;
}

// The list is a set, so a descriptor refused several times in a row is listed once and notified
// once.
void EpollSocketLowPort::AddFdInBlockList(int32_t index, int32_t fd) {
  size_t size;
  {
    std::unique_lock<std::shared_mutex> lock(block_lock_);
    block_lists_[index].insert(fd);
    size = block_lists_[index].size();
  }
  LOG(INFO) << "EpollSocketLowPort::AddFdInBlockList" << " size=" << size;
}

// Called on close, so that a closed descriptor is not carried into the next writable report.
void EpollSocketLowPort::RemoveFdFromBlockList(int32_t index, int32_t fd) {
  std::unique_lock<std::shared_mutex> lock(block_lock_);
  block_lists_[index].erase(fd);
}

size_t EpollSocketLowPort::BlockListSizeForTest(int32_t index) {
  std::shared_lock<std::shared_mutex> lock(block_lock_);
  return block_lists_[index].size();
}

// |fd| is the real socket, and its record gives the index whose waiting descriptors are to be
// told. After a close the record is gone and the report is ignored.
void EpollSocketLowPort::NotifyUdpCanWriteEvent(int32_t fd, const IPEndPoint& /*local*/) {
  LOG(INFO) << "EpollSocketLowPort::NotifyUdpCanWriteEvent" << " fd=" << fd;
  FdInfor r;
  if (!FindFdInforInAddrMap(fd, &r) || r.udp_interface_index >= kMaxEndpointIndex) return;
  NotifyBlockSocketCanWrite(r.udp_interface_index);
}

void EpollSocketLowPort::NotifyBlockSocketCanWrite(int32_t index) {
  std::set<int32_t> taken;
  {
    // Taken and emptied in one hold: a refusal after this waits for the
    // next writable report.
    std::unique_lock<std::shared_mutex> lock(block_lock_);
    // For example, a list of 100002 and 100003 moves to |taken| and leaves an empty set; if 100002
    // is refused again, it enters the new set and is not lost when |taken| is worked through.
    taken.swap(block_lists_[index]);
    LOG(INFO) << "EpollSocketLowPort::DeleteBlockFdList" << " size=" << taken.size();
  }
  LOG(INFO) << " EpollSocketLowPort::NotifyBlockSocketCanWrite slave_idx=" << index
            << " ,fd set size =" << taken.size();
  for (int32_t fd : taken) {
    FdInfor r;
    // A descriptor may have closed since it was listed, or have no callback yet; it is passed over
    // and not listed again.
    if (!FindFdInforInAddrMap(fd, &r) || r.callback == nullptr) continue;
    // Each receiver is called on its own loop, which may differ from the receive thread this runs
    // on.
    get_runtime_loop(fd)->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("EpollSocketLowPort::NotifyBlockSocketCanWrite"),
        base::BindOnce([](EpollSocketLowPort* self, int32_t fd) { self->HandleSocketCanWrite(fd); },
                       this, fd));
  }
}

void EpollSocketLowPort::HandleSocketCanWrite(int32_t fd) {
  CHECK(base::MessageLoop::current() == get_runtime_loop(fd));
  // Looked up again because the descriptor may have closed, or its callback changed, between
  // posting and running.
  FdInfor r;
  if (!FindFdInforInAddrMap(fd, &r) || r.callback == nullptr) return;
  LOG(INFO) << "EpollSocketLowPort::HandleSocketCanWrite" << " fd=" << fd;
  // No lock is held here, so the receiver can send from within the callback; if that is refused,
  // the descriptor is listed again for the next report.
  r.callback(fd, r.self_address, kSocketEventCanWrite, r.owner);
}

}  // namespace net
