/*
 * Connects mapped descriptors, the numbers the rest of the engine uses, with the real sockets an
 * epoll server watches. A table guarded by a shared lock holds one record per mapped descriptor;
 * AddFdInLoop must create it before register_callback fills in the callback and starts the watch.
 * Readable datagram sockets are drained, grouped by connection id and posted to the owner's
 * message loop, while relay sockets only have event codes posted to their callback. Sends go
 * straight to the socket, and a blocked one leaves a flag that the next writable event turns into
 * a notice to the owner. Traffic counters shared by all loops are emptied by DoReport.
 */
#include "epoll/epoll_loop.h"

#include <cstring>
#include <mutex>
#include <sstream>

#include "base/bind.h"
#include "base/logging.h"
#include "base/message_loop.h"
#include "engine/module_thread_manager.h"
#include "engine/registered_parameters.h"
#include "epoll/epoll_loop_thread_pool.h"
#include "epoll/epoll_socket_low_port.h"
#include "epoll/quic_socket_utils.h"
#include "epoll/socket_calls.h"
#include "quic/core/quic_utils.h"

namespace net {

namespace {

// These four counters belong to the process, not to one loop. DoReport resets them, so each report
// covers the traffic since the one before.
std::atomic<uint64_t> g_bytes_sent{0};
std::atomic<uint64_t> g_bytes_received{0};
std::atomic<uint64_t> g_packets_sent{0};
std::atomic<uint64_t> g_packets_received{0};
// Number of the read burst; advanced only on the receive thread.
std::atomic<int32_t> msg_seq{0};

EpollLoopThreadPool* Pool() { return EpollLoopThreadPool::GetInstance(); }

// Bytes 1 to 8 of a QUIC public header, little-endian; byte 0 (flags) is
// not looked at.
uint64_t ConnectionIdOf(const char* data) {
  // Runs from data[8] down to data[1], so data[1] ends up lowest: bytes 01 02 followed by six
  // zeros give 0x0201. The unsigned cast keeps a byte such as 0xFF from sign-extending over the
  // rest of the id. The buffer must hold at least nine bytes.
  uint64_t id = 0;
  for (int i = 8; i >= 1; --i) id = (id << 8) | static_cast<uint8_t>(data[i]);
  return id;
}

}  // namespace

// The number the next burst will get, since fetch_add hands out the value from before the
// increment.
int32_t EpollLoop::msg_seq_for_test() { return msg_seq.load(); }

EpollLoop::EpollLoop(EpollServer* server) : server_(server) {
  static const int32_t kTypes[] = {oxa::STATISTIC_EPOLL_THROUGHPUT};
  oxa::ReportControl::GetInstance()->RegisterReporter(this, 1, kTypes);
}

EpollLoop::~EpollLoop() {}

// Copies the record out so that the caller can go on without the lock, even if the entry is erased
// meanwhile. The copy still shares the blocked flag with the table entry, because the flag is held
// by a shared pointer.
bool EpollLoop::FindRecord(int32_t fd, EpollFdInfo* out) {
  std::shared_lock<std::shared_mutex> lock(table_lock_);
  auto it = fd_table_.find(fd);
  if (it == fd_table_.end()) return false;
  *out = it->second;
  return true;
}

int32_t EpollLoop::AddFdInLoop(int32_t fd, int32_t type, const IPEndPoint& local,
                               EpollSocketLowPort* owner) {
  int sock = Pool()->GetRealSystemSocket(fd);
  // Descriptor 0 gets no record, as OnEvent reads a mapped number of 0 as not found. It is still
  // returned to the caller.
  if (fd != 0) {
    std::unique_lock<std::shared_mutex> lock(table_lock_);
    EpollFdInfo info;
    info.fd = fd;
    info.fd_type_ = type;
    info.local = local;
    info.owner = owner;
    info.blocked = std::make_shared<std::atomic<bool>>(false);
    // Replaces any earlier record of the same number, so its callback and blocked flag are not
    // carried over.
    fd_table_[fd] = info;
  }
  LOG(INFO) << "EpollLoop::AddFdInLoop fd " << fd << ", real_fd=" << sock
            << ", ip port=" << local.port();
  return fd;
}

// Needs the record that AddFdInLoop made; without it the CHECK ends the process.
bool EpollLoop::register_callback(int32_t endpoint_index, int32_t fd, void* context,
                                  SocketEventCallback callback) {
  LOG(INFO) << "EpollLoop::register_callback mapped_sys_fd " << fd;
  std::unique_lock<std::shared_mutex> lock(table_lock_);
  auto it = fd_table_.find(fd);
  if (it == fd_table_.end()) LOG(ERROR) << "EpollLoop::register_callback mapped_sys_fd error";
  CHECK(it != fd_table_.end()) << "EpollLoop::register_callback mapped_sys_fd error";
  // Filled in before the socket is watched. An event that arrives on another thread at once waits
  // in FindRecord for this exclusive lock and then sees the complete record.
  it->second.endpoint_index = endpoint_index;
  it->second.callback = callback;
  it->second.context = context;
  int sock = Pool()->GetRealSystemSocket(fd);
  // A connected TCP socket is almost always writable: a relay descriptor is
  // watched for writing only when its owner asks (ObserveEpollFd).
  server_->RegisterFD(sock, this,
                      it->second.fd_type_ == FD_TYPE_RELAY ? kEpollIn : kEpollRegisterMask);
  server_->RegisterFDComplete();
  return true;
}

// Ends only the watch. The record stays, so sends still find it until RemoveFdInLoop or close_fd
// erases it.
bool EpollLoop::unregister_callback(int32_t fd) {
  LOG(INFO) << "EpollLoop::unregister_callback fd " << fd;
  std::unique_lock<std::shared_mutex> lock(table_lock_);
  auto it = fd_table_.find(fd);
  CHECK(it != fd_table_.end()) << "EpollLoop::unregister_callback fd error";
  server_->UnregisterFD(Pool()->GetRealSystemSocket(fd));
  return true;
}

// Erases the record only; the server's watch and the socket are left as they are. False means
// there was no record.
bool EpollLoop::RemoveFdInLoop(int32_t fd) {
  std::unique_lock<std::shared_mutex> lock(table_lock_);
  if (fd_table_.erase(fd) == 0) return false;
  LOG(INFO) << "EpollLoop::RemoveFdInLoop mapped_sys_fd=" << fd;
  return true;
}

// Gives 0 to the one caller that erased the record and -1 to a later one, which close_fd uses to
// decide who closes. The socket number serves the log only.
int32_t EpollLoop::DropFd(int32_t fd, int sock) {
  LOG(INFO) << "EpollLoop::close_fd, mapped_fd=" << fd << ", real_sys_fd=" << sock;
  // Exclusive: waits for sends that hold the table shared up to their
  // sendto, so the socket is not closed under one of them.
  std::unique_lock<std::shared_mutex> lock(table_lock_);
  auto it = fd_table_.find(fd);
  if (it == fd_table_.end()) {
    LOG(INFO) << "EpollLoop::close_fd error:fd not found,close mapped_fd=" << fd
              << ", real_sys_fd=" << sock;
    return -1;
  }
  fd_table_.erase(it);
  return 0;
}

void EpollLoop::UnregisterAndClose(int sock) {
  server_->UnregisterAndClose(sock, GetEpollSocketCalls().close.load());
}

// The record goes first and the socket second: after DropFd no new send can find the descriptor,
// and those under way have left the lock. If two threads close the same descriptor, only the one
// that got 0 goes on to close the socket.
int32_t EpollLoop::close_fd(int32_t fd) {
  int sock = Pool()->FindRealSystemSocket(fd);
  int32_t result = DropFd(fd, sock);
  if (result == 0 && sock >= 0) UnregisterAndClose(sock);
  return result;
}

// Translates the reported socket back to its mapped number, then works on a copy of the record
// with no table lock held. That matters because the lock is not recursive, and the owner notified
// below may need the table.
void EpollLoop::OnEvent(int32_t sock, EpollEvent* event) {
  int32_t fd = Pool()->GetMappedSystemSocket(sock);
  VLOG(3) << "EpollLoop::OnEvent sys_fd = " << sock << ", mapped_fd =" << fd;
  if (fd == 0) {
    LOG(INFO) << "error: EpollLoop::OnEvent Mapped Fd not found, sys_fd = " << sock;
    return;
  }
  event->out_ready = 0;
  EpollFdInfo info;
  if (!FindRecord(fd, &info)) {
    LOG(INFO) << "error: EpollLoop::OnEvent fd not found, sys_fd = " << sock
              << ", mapped_fd =" << fd;
    return;
  }
  if (info.fd_type_ == FD_TYPE_RELAY) {
    ProcessTcpEpollEvt(sock, fd, info, event->in_events);
    return;
  }
  // The three bits are tested independently, so one event can read data, wake writers and report
  // an error, in this order.
  if (event->in_events & kEpollIn) ProcessUdpDataInEvent(sock, fd, info);
  // While system_net_closed is non-zero a writable event is ignored and the blocked flag stays set
  // for a later one.
  if ((event->in_events & kEpollOut) && oxa::param::system_net_closed().value() == 0) {
    VLOG(3) << "EpollLoop::OnEvent --EPOLLOUT, real_sys_fd=" << sock;
    // Cleared before the low port takes its block list: a writer listed
    // after the take marks the socket again and waits for the next report.
    if (info.blocked && info.blocked->exchange(false) && info.callback != nullptr &&
        info.owner != nullptr) {
      // Reached only if a send had set the flag, since exchange returns the old value while
      // clearing it. A writable report without a blocked writer wakes nobody.
      info.owner->NotifyUdpCanWriteEvent(fd, info.local);
    }
  }
  if (event->in_events & kEpollErr) ProcessUdpErrEvent(fd, info);
  VLOG(3) << "EpollLoop::OnEvent fd end, sys_fd = " << sock << ", mapped_fd =" << fd;
}

// Reads until ReadNewDataPacket gives nothing, handing over a batch each time the group limit is
// reached. Datagrams with ids A, B, A become group A with two and group B with one; the order of
// arrival is kept within a group.
void EpollLoop::ProcessUdpDataInEvent(int sock, int32_t /*fd*/, const EpollFdInfo& info) {
  using Groups = std::list<std::pair<uint64_t, std::list<std::unique_ptr<RecvDatagram>>>>;
  bool full;
  do {
    Groups groups;
    full = false;
    while (true) {
      // Tested before the read, so no datagram is taken from the socket and then left without a
      // group. The limit counts groups, not datagrams.
      if (groups.size() >= kMaxGroupsPerBurst) {
        full = true;
        break;
      }
      std::unique_ptr<RecvDatagram> datagram = ReadNewDataPacket(sock);
      if (!datagram) break;
      uint64_t id = ConnectionIdOf(datagram->packet.data);
      auto it = groups.begin();
      while (it != groups.end() && it->first != id) ++it;
      if (it == groups.end()) {
        groups.emplace_back(id, std::list<std::unique_ptr<RecvDatagram>>());
        it = std::prev(groups.end());
      }
      it->second.push_back(std::move(datagram));
    }
    // Called even with no groups, as after a full burst that had just emptied the socket; that
    // still uses up a burst number.
    DispatchEvtWithConnectionIdList(sock, info, &groups);
  } while (full);
  VLOG(3) << "EpollLoop::ProcessUdpDataInEvent Done, fd=" << sock;
  server_->ObserveRead(sock);
}

std::unique_ptr<RecvDatagram> EpollLoop::ReadNewDataPacket(int sock) {
  auto datagram = std::make_unique<RecvDatagram>();
  CHECK(datagram) << "ReadNewDataPacket no memory ";
  int n = QuicSocketUtils::ReadPacket(sock, datagram->packet.data, kUdpPacketBufferSize,
                                      &datagram->from);
  // A result below the minimum gives null, which the caller takes as the end of the burst, and the
  // counters stay untouched.
  if (n < kMinReceivedDatagram) return nullptr;
  datagram->packet.AddHopTrace("Recv in net");
  datagram->packet.length = n;
  g_bytes_received.fetch_add(static_cast<uint64_t>(n));
  g_packets_received.fetch_add(1);
  L2Trace(datagram->packet.data, n, true, datagram->from.ToString(), &datagram->packet);
  VLOG(3) << "EpollLoop::OnEvent read data: len=" << n << " data= "
          << oxa::DumpMemoryForLog(datagram->packet.data, static_cast<size_t>(n));
  return datagram;
}

void EpollLoop::DispatchEvtWithConnectionIdList(
    int sock, const EpollFdInfo& info,
    std::list<std::pair<uint64_t, std::list<std::unique_ptr<RecvDatagram>>>>* groups) {
  int32_t d = Pool()->GetMappedSystemSocket(sock);
  base::MessageLoop* target = Pool()->getMessageLoop(d);
  // One number for the whole burst, so all batches made below carry the same msg_seq.
  int32_t n = msg_seq.fetch_add(1);
  for (auto& group : *groups) {
    auto batch = std::make_unique<ConnectionIdDataList>();
    batch->fd = d;
    batch->connection_id = group.first;
    batch->local = info.local;
    batch->datagrams = std::move(group.second);
    // The record travels with the batch, as it was at the time of the event, even if the
    // descriptor is closed before the task runs.
    batch->record = info;
    batch->msg_seq = n;
    EpollSocketLowPort* owner = info.owner;
    if (oxa::param::system_DumpHop().value() != 0) {
      for (auto& datagram : batch->datagrams) datagram->packet.AddHopTrace("post L1 net data");
      LOG(INFO) << (owner ? owner->ModeName() : "") << " epoll loop on read event  mapped_fd="
                << d << ", real_fd=" << sock << " connectionId=" << group.first
                << " self_addr=" << info.local.ToString() << " msgloop= " << target
                << " msg_seq=" << n;
    }
    if (owner == nullptr) {
      LOG(ERROR) << "EpollLoop::DispatchEvtWithConnectionIdList no owner, mapped_fd=" << d;
      // The batch and its datagrams are freed here by the unique_ptr.
      continue;
    }
    base::MessageLoop* loop = target;
    FdInfor entry;
    // In APP_MODE an id the owner already knows goes to the loop of that entry's simu_fd; an
    // unknown id, or another mode, stays on the loop of the socket's own descriptor.
    if (owner->WorkMode() == APP_MODE &&
        owner->FindFdInforInConnectionIdMap(group.first, &entry)) {
      loop = Pool()->getMessageLoop(entry.simu_fd);
    }
    // Ownership passes through the task as a raw pointer, which the lambda wraps again at once.
    // The owner is bound as a plain pointer, so it must still exist when the task runs.
    loop->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("net::EpollLoop::DispatchEvtWithConnectionIdList"),
                   base::BindOnce([](EpollSocketLowPort* port, ConnectionIdDataList* raw) {
                     port->add_socket_data(std::unique_ptr<ConnectionIdDataList>(raw));
                   }, owner, batch.release()));
  }
}

// Only passes the error on: the callback runs later on the descriptor's message loop, and nothing
// is unregistered or closed here. The context pointer must stay valid until then.
void EpollLoop::ProcessUdpErrEvent(int32_t fd, const EpollFdInfo& info) {
  LOG(INFO) << "error: EPOLLERR event happend on udp ,protocol not handle this event ";
  if (info.callback == nullptr) return;
  Pool()->getMessageLoop(fd)->PostTask(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("net::EpollLoop::ProcessUdpErrEvent"),
      base::BindOnce([](SocketEventCallback cb, int32_t fd, IPEndPoint local, void* context) {
        cb(fd, local, kSocketEventError, context);
      }, info.callback, fd, info.local, info.context));
}

// Turns the event mask into codes 1 (readable), 2 (writable) and 4 (error), and reads no data
// itself. For example, kEpollIn with kEpollHup gives codes 1 and 4, hence two callbacks.
void EpollLoop::ProcessTcpEpollEvt(int sock, int32_t fd, const EpollFdInfo& info,
                                   int32_t events) {
  const EpollFdInfo* pInfo = &info;
  CHECK(pInfo->fd_type_ == FD_TYPE_RELAY);
  if (info.callback == nullptr) {
    LOG(INFO) << "error : EpollLoop::OnEvent, could not get the call back function for  Relay fd "
              << sock;
    return;
  }
  int32_t codes[3];
  int count = 0;
  if (events & kEpollIn) codes[count++] = 1;
  if (events & kEpollOut) codes[count++] = 2;
  // A hang-up is reported by every poll whatever the interest: it is an
  // error to the owner, or the loop would spin on it.
  if (events & (kEpollErr | kEpollHup)) codes[count++] = 4;
  for (int i = 0; i < count; ++i) {
    // Each code is a task of its own on the pool's default loop, posted in the order readable,
    // writable, error.
    Pool()->default_loop()->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("net::EpollLoop::ProcessTcpEpollEvt"),
        base::BindOnce([](SocketEventCallback cb, int32_t fd, IPEndPoint local, int32_t code,
                          void* context) { cb(fd, local, code, context); },
                       info.callback, fd, info.local, codes[i], info.context));
  }
}

// Returns the byte count after a complete send, -1 when the socket is blocked or the network is
// marked closed, and -2 for an unknown descriptor, a wrong local address or a failed send.
int32_t EpollLoop::send_socket_data(const char* mode_text, int32_t fd, const char* data,
                                    int32_t length, const IPEndPoint& local,
                                    const IPEndPoint& peer,
                                    const WriteCompletionCallback* /*completion*/) {
  // Shared from the lookup through the sendto: close_fd's exclusive hold
  // then cannot close (and free for reuse) the socket under this send.
  std::shared_lock<std::shared_mutex> lock(table_lock_);
  auto it = fd_table_.find(fd);
  if (it == fd_table_.end()) {
    LOG(INFO) << "error: EpollLoop::send_socket_data mapped_sys_fd=" << fd
              << ", self_address=" << local.ToString() << ", peer_address=" << peer.ToString();
    return -2;
  }
  if (oxa::param::system_net_closed().value() > 0) return -1;
  // The caller's local address must equal the one given to AddFdInLoop; otherwise nothing is sent.
  if (!(it->second.local == local)) {
    LOG(ERROR) << "EpollLoop::send_socket_data mapped_sys_fd= " << fd
               << ", send address error, self addr=" << local.ToString();
    return -2;
  }
  int sock = Pool()->FindRealSystemSocket(fd);
  if (sock < 0) return -2;
  WriteResult result = QuicSocketUtils::SendPacket(sock, data, static_cast<size_t>(length),
                                                   local, peer);
  int32_t sent = 0;
  if (result.status == WRITE_STATUS_OK) {
    g_bytes_sent.fetch_add(static_cast<uint64_t>(result.bytes_written));
    g_packets_sent.fetch_add(1);
    sent = result.bytes_written;
  }
  L2Trace(data, length, false, mode_text ? mode_text : "", nullptr);
  if (sent == length) return sent;
  if (result.status == WRITE_STATUS_BLOCKED) {
    // Set before the write watch is requested, so that a writable report arriving at once finds
    // the flag and notifies the owner. A shared lock is enough, as the flag is atomic.
    it->second.blocked->store(true);
    server_->ObserveWrite(sock);
    LOG(INFO) << "EpollLoop::send_socket_data blocked mapped_sys_fd=" << fd
              << ", self_address=" << local.ToString() << ", peer_address=" << peer.ToString();
    return -1;
  }
  // A short write ends here too: 600 of 1200 bytes with status OK are added to the counters, yet
  // the result is -2 and the logged error is 0.
  LOG(ERROR) << "EpollLoop::send_socket_data failed mapped_sys_fd=" << fd << ", sent=" << sent
             << " of " << length << ", error=" << (result.status == WRITE_STATUS_ERROR
                                                      ? result.error_code : 0);
  return -2;
}

// Does what the blocked branch of send_socket_data does, without sending. For an unknown
// descriptor or one without a real socket it does nothing, so no notice will follow.
void EpollLoop::MarkBlocked(int32_t fd) {
  std::shared_lock<std::shared_mutex> lock(table_lock_);
  auto it = fd_table_.find(fd);
  if (it == fd_table_.end()) return;
  int sock = Pool()->FindRealSystemSocket(fd);
  if (sock < 0) return;
  it->second.blocked->store(true);
  server_->ObserveWrite(sock);
}

// Logs only when both system_DumpAllL2Data and system_null_encrypt_disabled are non-zero.
void EpollLoop::L2Trace(const char* data, int32_t length, bool receive, const std::string& tail,
                        udpPacket* packet) {
  if (oxa::param::system_DumpAllL2Data().value() == 0 ||
      oxa::param::system_null_encrypt_disabled().value() == 0) {
    return;
  }
  // Layer-two framing on a layer-one stream: 16-bit length, magic 0xABCD,
  // 32-bit sequence, then the QUIC packet (flags, 64-bit connection id).
  for (int32_t p = 2; p + 15 <= length; ++p) {
    // With p on the magic, the length lies at p - 2, the sequence at p + 2, the flags at p + 6 and
    // the id at p + 7 to p + 14. So p starts at 2, and data shorter than 17 bytes is not searched.
    // The magic is little-endian, so CD comes before AB.
    if (static_cast<uint8_t>(data[p]) != 0xCD || static_cast<uint8_t>(data[p + 1]) != 0xAB)
      continue;
    uint16_t len;
    uint32_t seq;
    uint64_t id;
    // Copied with memcpy because p may be at any offset, where a direct read could be misaligned.
    memcpy(&len, data + p - 2, sizeof(len));
    memcpy(&seq, data + p + 2, sizeof(seq));
    memcpy(&id, data + p + 7, sizeof(id));
    if (packet != nullptr) packet->seq = static_cast<int32_t>(seq);
    LOG(INFO) << (receive ? "\t\t\t L2Packet L1(recv):\t" : "\t\t\t L2Packet L1(send):\t") << id
              << "\t seq:" << seq << " \tStream:" << 0 << "\t len:" << len << " \t " << tail;
    // Stops at the first match, so one call logs at most one line.
    return;
  }
}

void EpollLoop::DoReport(int32_t type) {
  CHECK(type == oxa::STATISTIC_EPOLL_THROUGHPUT) << "Statistic type mismatch";
  auto record = std::make_unique<uint8_t[]>(32);
  // Each exchange reads and clears in one step, so traffic counted meanwhile falls into the next
  // report instead of being lost. The four are taken one after another, so a packet's bytes and
  // its count may land in different reports.
  uint64_t values[4] = {g_bytes_sent.exchange(0), g_bytes_received.exchange(0),
                        g_packets_sent.exchange(0), g_packets_received.exchange(0)};
  // Four 8-byte values fill the 32 bytes: bytes sent at offset 0, bytes received at 8, packets
  // sent at 16 and packets received at 24.
  memcpy(record.get(), values, sizeof(values));
  oxa::ReportControl::GetInstance()->ReportStatistic(this, type, 32, std::move(record));
}

}  // namespace net
