// The datagram send path: a peer per destination (its stream and connect
// request made on the node's loop at the first send), one record per
// datagram, buffered through the scheduler or written straight into the
// stream with the unwritten rest of a record kept until it can write again.
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "transport/ryl_l2_socket_driver_if.h"
#include "transport/socket_log.h"
#include "appsocket/tolm_datagram_socket.h"
#include "appsocket/tolm_socket_agent.h"
#include "appsocket/tolm_socket_manager.h"
#include "base/logging.h"
#include "base/message_loop.h"
#include "base/sync_waiter.h"
#include "engine/registered_parameters.h"

namespace net {

// Sends a datagram to an address, opening a stream for it on first use. SendTo checks the
// arguments, finds or creates the peer and passes it to UdpSend, which puts eight header bytes
// before the payload and gives both to the scheduler or the driver. In direct mode a partly
// written record is parked in udp_blocking_list_map_, and UdpSend turns further sends to that peer
// away until dataSendCanWrite has written the rest. Here send_to_lock_ covers the creation of
// peers, send_lock_ the buffered writes, and peer_lock_ the peer tables and parked records.
#define DGRAM_METHOD(name) "TolmDatagramSocket::" name

// The socket must be bound first, since a new stream is opened from self_. Without a destination
// the call becomes a plain Send, before the size limit is looked at.
int TolmDatagramSocket::SendTo(const void* buffer, int length, int flags,
                               const struct sockaddr* address, int address_length) {
  static constexpr const char* kMethod = DGRAM_METHOD("SendTo");
  SOCKET_LOG_DEBUG(fd_, kMethod) << "buf_len=" << length << ", flags=" << flags;
  if (!bound_) {
    SOCKET_LOG_ERROR(fd_, kMethod) << "failed because of local host address not bind";
    SetSocketError(EINVAL);
    return -1;
  }
  if (address == nullptr || address_length == 0) return Send(buffer, length, flags);
  IPEndPoint to;
  if (address_length <= 0 || !to.FromSockAddr(address, static_cast<socklen_t>(address_length))) {
    SOCKET_LOG_ERROR(fd_, kMethod) << "failed because of addr error";
    SetSocketError(EINVAL);
    return -1;
  }
  // A longer payload would wrap the record's 16-bit length, or overrun the
  // area a blocked record is kept in.
  const int limit = IsBufferUdpEnabled() ? kMaxBufferedDatagramPayload : kMaxDirectDatagramPayload;
  // At the buffered limit, 65527 payload bytes plus 8 header bytes make 65535, the largest value
  // 16 bits hold; one byte more would turn the total into 0.
  if (length < 0 || length > limit || (length > 0 && buffer == nullptr)) {
    SOCKET_LOG_ERROR(fd_, kMethod) << "datagram of " << length << " bytes above the limit of "
                                   << limit;
    SetSocketError(length < 0 ? EINVAL : EMSGSIZE);
    return -1;
  }
  std::shared_ptr<UdpConnectionInfo> peer = GetConnInfoByAddr(to);
  if (!peer) {
    // Two threads sending to the same new address can both miss in the lookup above. The second
    // one waits here and finds the first one's peer in the repeated lookup, so the address gets
    // one stream. Sends to a known address do not take this lock.
    oxa::NamedAutoLock guard(send_to_lock_, __func__, __FILE__);
    peer = GetConnInfoByAddr(to);
    if (!peer) {
      SOCKET_LOG_INFO(fd_, kMethod) << ", new UDP socket address, create new stream and send control "
                                    << "information to remote: " << to.ToString();
      peer = BindNewStream(self_, to);
      if (!peer) {
        // Read before the log line and the notification, which may change errno. EMFILE (no
        // descriptor, or too many peers) is passed on; other causes become ENETUNREACH.
        const int error = errno;
        SOCKET_LOG_ERROR(fd_, kMethod) << "no conn_info, disable can write";
        SocketEvtNotify(kSocketEvtWritable, 0, to);
        SetSocketError(error == EMFILE ? EMFILE : ENETUNREACH);
        return -1;
      }
    }
  }
  return UdpSend(buffer, length, peer);
}

// Blocks the caller until the stream and its connect request have been made on the loop. A failure
// returns null with errno set and undoes what was done so far: the stream is closed on its loop
// and the descriptor is given back.
std::shared_ptr<UdpConnectionInfo> TolmDatagramSocket::BindNewStream(const IPEndPoint& host,
                                                                     const IPEndPoint& destination) {
  static constexpr const char* kMethod = DGRAM_METHOD("BindNewStream");
  SOCKET_LOG_DEBUG(fd_, kMethod) << ", host is " << host.ToString();
  std::shared_ptr<TolmSocketManager> manager = manager_.lock();
  base::MessageLoop* loop = GetProtocolRunTime(host);
  if (!manager || loop == nullptr) {
    SOCKET_LOG_INFO(fd_, kMethod) << "warning: protocol runtime is not available, remote_addr="
                                  << destination.ToString();
    errno = ENETUNREACH;
    return nullptr;
  }
  {
    // With 256 peers on the connection the next one is refused here, before a descriptor or stream
    // exists that would need undoing. The lock ends with this block, well before the wait below;
    // holding it there could deadlock with work on that loop that needs it.
    oxa::NamedAutoLock guard(peer_lock_, __func__, __FILE__);
    const uint64_t connection_id = manager->GetConnectionBySelfAddr(host_ip_set_ ? host_ip_ : host);
    if (PeersOnConnectionLocked(connection_id) >= kMaxDatagramPeersPerConnection) {
      SOCKET_LOG_ERROR(fd_, kMethod) << "too many peers, remote_addr=" << destination.ToString();
      errno = EMFILE;
      return nullptr;
    }
  }
  // The descriptor first: without one there is no peer, and no stream is
  // opened for it.
  const int inner_fd = manager->agent()->AllocateSocketFd();
  if (inner_fd <= 0) {
    SOCKET_LOG_ERROR(fd_, kMethod) << "failed to allocated inner_fd_=" << inner_fd;
    errno = EMFILE;
    return nullptr;
  }
  struct Made {
    bool ok = false;
    uint64_t connection_id = 0;
    uint32_t stream_id = 0;
  };
  // Shared by this function and the task. The ok flag starts false and turns true just for a
  // connect request that went out, so a task that never gets that far reads as a failure.
  auto made = std::make_shared<Made>();
  auto create = [made, host, destination](const std::shared_ptr<TolmBaseSocket>& base) {
    auto* socket = static_cast<TolmDatagramSocket*>(base.get());
    if (!socket->CreateSocketStream(host)) return;
    // The ids sit in fields of the socket itself, not of a peer, so they are copied right after
    // the stream is created, before another stream can change them.
    made->connection_id = socket->connection_id_;
    made->stream_id = socket->quic_stream_id_;
    made->ok = socket->SendConnectRequestInfo(destination, socket->self_, made->connection_id,
                                              made->stream_id);
    if (!made->ok) {
      // No peer exists yet that could close this stream later, so it is closed and deleted here,
      // still on the loop that created it.
      if (RylL2StreamDriverIf* driver = socket->Driver()) {
        driver->CloseStream(made->stream_id);
        driver->DeleteClosedStream(made->stream_id);
      }
    }
  };
  // When the caller is already on that loop, waiting for a posted task would block the very thread
  // that has to run it, so the work is done in place.
  if (loop == base::MessageLoop::current()) {
    create(shared_from_this());
  } else {
    oxa::SyncWaiter waiter;
    TolmSocketManager::PostIfSocketExists(loop, manager, fd_, create, &waiter,
                                          DGRAM_METHOD("BindNewStream"));
    waiter.Wait();
  }
  if (!made->ok) {
    SOCKET_LOG_INFO(fd_, kMethod) << "warning: failed to create stream, remote_addr="
                                  << destination.ToString();
    // No peer took over the descriptor, so it goes back to the agent.
    manager->agent()->ReleaseSockectFd(inner_fd);
    errno = ENETUNREACH;
    return nullptr;
  }
  auto peer = std::make_shared<UdpConnectionInfo>(
      made->connection_id, made->stream_id, manager->GetStreamDriver(made->connection_id),
      destination, destination, loop, std::static_pointer_cast<TolmDatagramSocket>(shared_from_this()),
      manager, inner_fd);
  // Adding a peer can displace earlier ones. They are collected here under the lock and finished
  // after it is released, as the driver and manager calls for them must not run inside it.
  Peers removed;
  {
    oxa::NamedAutoLock guard(peer_lock_, __func__, __FILE__);
    AddConnInfoLocked(peer, &removed);
  }
  FinishRemoval(removed);
  // Done after the peer is in the tables, so whoever reaches this socket through the manager's map
  // can find the peer by these ids.
  manager->AddConnectionSocketInfoMap(fd_, made->connection_id, made->stream_id);
  return peer;
}

// Returns the payload length when the record was accepted, even if a part of it is still parked. A
// result of -1 comes with a socket error, and 0 needs errno to be understood.
int TolmDatagramSocket::UdpSend(const void* buffer, int length,
                                const std::shared_ptr<UdpConnectionInfo>& peer) {
  static constexpr const char* kMethod = DGRAM_METHOD("UdpSend");
  const std::string tuple = Tuple(peer->connection_id(), peer->stream_id());
  if (peer->status() == kSocketCloseWaiting) {
    SOCKET_LOG_ERROR(fd_, kMethod)
        << "Warning, UDP socket stream is closed, drop the data and return len=-1, socket_info="
        << tuple;
    SetSocketError(ENETUNREACH);
    return -1;
  }
  RylL2StreamDriverIf* driver = peer->GetSocketDriver();
  std::shared_ptr<TolmSocketManager> manager = manager_.lock();
  if (driver == nullptr || !manager) {
    SOCKET_LOG_ERROR(fd_, kMethod) << "no conn_info, disable can write";
    SocketEvtNotify(kSocketEvtWritable, 0, peer->remote_addr());
    SetSocketError(ENETUNREACH);
    return -1;
  }
  SOCKET_LOG_DEBUG(fd_, kMethod) << "send UDP packet start, streamid=" << peer->stream_id()
                                 << ", driver=" << driver;
  const bool buffered = IsBufferUdpEnabled();
  if (!buffered) {
    oxa::NamedAutoLock guard(peer_lock_, __func__, __FILE__);
    // The rest of an earlier record has to reach the stream first; bytes of a new record in
    // between would be read as part of the old one. The queue belongs to one peer, so sends to
    // other peers go on.
    auto it = udp_blocking_list_map_.find(peer->key());
    if (it != udp_blocking_list_map_.end() && !it->second.empty()) {
      SOCKET_LOG_ERROR(fd_, kMethod) << "return 0 blocking list is not null, socket_info=" << tuple;
      SocketEvtNotify(kSocketEvtWritable, 0, peer->remote_addr());
      errno = EAGAIN;
      return 0;
    }
  }
  // Little-endian: total length, magic, sequence (always 1).
  const uint16_t total = static_cast<uint16_t>(length + kDatagramRecordHeader);
  // A 100-byte payload gives a total of 108, or 0x006C, so these bytes are 6C 00 CD AB, followed
  // by 01 00 00 00 from the sequence. Shifting the bytes out one by one gives the same order on
  // any machine.
  uint8_t header[4] = {static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8),
                       static_cast<uint8_t>(kDatagramRecordMagic),
                       static_cast<uint8_t>(kDatagramRecordMagic >> 8)};
  uint8_t sequence[4] = {1, 0, 0, 0};
  // Header, sequence and payload are gathered without first being joined in a copy. The const_cast
  // is needed because iovec has no const pointer; here the buffer is a source.
  struct iovec pieces[3] = {{header, 4}, {sequence, 4}, {const_cast<void*>(buffer), static_cast<size_t>(length)}};
  int count = 0;
  if (buffered) {
    if (peer->inner_fd() <= 0) {
      SetSocketError(ENETUNREACH);
      return -1;
    }
    // Buffered sends on this socket go one at a time, so the pieces of two records cannot mix.
    oxa::NamedAutoLock guard(send_lock_, __func__, __FILE__);
    count = manager->scheduler()->AddSocketDataToBuffer(peer->protocol_runtime(), peer->inner_fd(),
                                                        driver, peer->connection_id(),
                                                        peer->stream_id(), kTolmDatagramType,
                                                        pieces, 3);
    if (count < 0) {
      // The peer's loop is not a protocol loop: nothing can drain a ring.
      SetSocketError(ENETUNREACH);
      return -1;
    }
    // A record goes in whole or not at all, since half a record would shift the start of those
    // after it. A count of 0 continues to the EAGAIN path below.
    CHECK(count == 0 || count == total)
        << "not write all all udp data to socket buffer: send_count=" << count
        << ", packet_len=" << total;
    SOCKET_LOG_DEBUG(fd_, kMethod) << "AddSocketDataToBuffer,__len=" << length
                                   << ", send_count=" << count;
  } else {
    count = driver->writev(peer->inner_fd(), peer->stream_id(), pieces, 3);
  }
  SOCKET_LOG_DEBUG(fd_, kMethod) << "send UDP packet end, socket_info=" << tuple
                                 << ", need send len:" << total << " , send_count=" << count;
  // A result of 0 is an empty datagram sent (errno 0) or nothing taken
  // (errno EAGAIN, or EPROTO for a closed stream).
  if (count <= 0) {
    const int error = errno == EPROTO ? EPROTO : EAGAIN;
    SOCKET_LOG_DEBUG(fd_, kMethod) << "return 0, send_count=" << 0 << tuple << ", errno=" << errno;
    if (!buffered) SocketEvtNotify(kSocketEvtWritable, 0, peer->remote_addr());
    // Set last because the log line and the notification above may change errno.
    errno = error;
    return 0;
  }
  if (!buffered && count < total) {
    SOCKET_LOG_DEBUG(fd_, kMethod) << "UDP data blocked, send_count=" << count
                                   << " , datalen=" << length;
    // The whole record is copied because the caller may reuse its buffer as soon as this call
    // returns, while the rest goes out later from dataSendCanWrite.
    BlockedRecord record;
    record.bytes.append(reinterpret_cast<const char*>(header), 4);
    record.bytes.append(reinterpret_cast<const char*>(sequence), 4);
    record.bytes.append(static_cast<const char*>(buffer), static_cast<size_t>(length));
    // This offset counts header bytes too. For a 108-byte record with 60 bytes taken, 52 payload
    // bytes are out and bytes 60 to 107 remain.
    record.written = static_cast<size_t>(count);
    oxa::NamedAutoLock guard(peer_lock_, __func__, __FILE__);
    udp_blocking_list_map_[peer->key()].push_back(std::move(record));
  }
  // The caller sees payload bytes without the header: 108 - 8 = 100. That holds for a partly
  // written record too, because its rest is now kept here and must not be sent again by the
  // caller.
  const int result = count > 0 ? static_cast<int>(total) - kDatagramRecordHeader : 0;
  if (result == 0) SOCKET_LOG_INFO(fd_, kMethod) << "return 0 snd_cnt=" << 0 << tuple;
  if (!buffered) SocketEvtNotify(kSocketEvtWritable, result > 0 ? 1 : 0, peer->remote_addr());
  AddTxBytesCount(result);
  errno = 0;
  return result;
}

// Resumes output for one peer. In buffered mode the scheduler takes over, and no event is raised
// from here. In direct mode the oldest parked record is continued, and the writable event waits
// until that record is out or none was parked.
void TolmDatagramSocket::dataSendCanWrite(uint64_t connection_id, uint32_t stream_id) {
  static constexpr const char* kMethod = DGRAM_METHOD("dataSendCanWrite");
  const std::string tuple = Tuple(connection_id, stream_id);
  SOCKET_LOG_DEBUG(fd_, kMethod) << "socket_info=" << tuple
                                 << ", current_loop=" << base::MessageLoop::current();
  if (IsPeerClosed()) {
    SOCKET_LOG_INFO(fd_, kMethod) << "socket is in closing state, do nothing";
    return;
  }
  std::shared_ptr<UdpConnectionInfo> peer = GetConnInfoByStreamId(connection_id, stream_id);
  std::shared_ptr<TolmSocketManager> manager = manager_.lock();
  if (!peer || !manager) {
    SOCKET_LOG_ERROR(fd_, kMethod) << "error, failed to get conn_info, socket_info=" << tuple;
    return;
  }
  if (IsBufferUdpEnabled()) {
    if (peer->inner_fd() > 0)
      manager->scheduler()->dataSendCanWrite(peer->protocol_runtime(), peer->inner_fd());
    return;
  }
  {
    oxa::NamedAutoLock guard(peer_lock_, __func__, __FILE__);
    auto it = udp_blocking_list_map_.find(peer->key());
    if (it != udp_blocking_list_map_.end()) {
      if (it->second.empty()) {
        udp_blocking_list_map_.erase(it);
      } else {
        RylL2StreamDriverIf* driver = peer->GetSocketDriver();
        if (driver == nullptr) {
          SOCKET_LOG_ERROR(fd_, kMethod) << "error: socket driver is not available, socket_info="
                                         << tuple;
          return;
        }
        // The reference points into the queue, so peer_lock_ stays held through the write; a
        // change to the queue in between could leave it dangling.
        BlockedRecord& record = it->second.front();
        struct iovec rest = {record.bytes.data() + record.written, record.bytes.size() - record.written};
        const int taken = driver->writev(peer->inner_fd(), peer->stream_id(), &rest, 1);
        SOCKET_LOG_INFO(fd_, kMethod) << "send blocked data:stream_id=" << stream_id
                                      << ", datalen=" << rest.iov_len << ", ret=" << taken;
        // A result of 0 or below leaves the offset alone, so the next call retries from the same
        // byte. With 60 of 108 bytes written, 20 more give 80 and the function returns without an
        // event; the last 28 then complete the record.
        if (taken > 0) record.written += static_cast<size_t>(taken);
        if (record.written < record.bytes.size()) return;
        it->second.pop_front();
        SOCKET_LOG_DEBUG(fd_, kMethod) << "blocked packet send completely";
        // An emptied queue is removed from the map at once, so peers with nothing parked take no
        // space there. The iterator is invalid after this.
        if (it->second.empty()) udp_blocking_list_map_.erase(it);
      }
    }
  }
  SOCKET_LOG_DEBUG(fd_, kMethod) << "can write event, socket_info=" << tuple;
  SocketEvtNotify(kSocketEvtWritable, 1, peer->remote_addr());
}

}  // namespace net
