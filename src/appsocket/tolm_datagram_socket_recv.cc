// The datagram receive path: a fetch task per announced datagram moves it
// whole into its peer's ring once the pool admits its size (fetch mode), or
// the receive reads it straight from the stream (direct mode). Every read
// yields one datagram with its source; a short buffer gets its first bytes.
#include <netinet/in.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "transport/ryl_l2_socket_driver_if.h"
#include "transport/socket_log.h"
#include "appsocket/tolm_datagram_socket.h"
#include "appsocket/tolm_socket_manager.h"
#include "base/logging.h"
#include "base/message_loop.h"
#include "engine/registered_parameters.h"
#include "transport/data_buffer.h"

namespace net {

// Turns stream data events into datagrams a reader can take. OnUdpDataIn either posts
// RecvUdpDataToBuffer to the peer's loop or queues the peer itself; RecvFromWithProxy later starts
// from the oldest pending entry and goes through ReadUdpData, PeekUdpData or InnerRecvFrom. In
// fetch mode the ring push comes before the pending entry and a consuming read takes one of both,
// which keeps them in step. The in_data_list flag holds back further events for a peer, and
// fetch_paused remembers a fetch the pool refused. Reads entering through RecvFromWithProxy run
// one at a time under recv_lock_, while peer_lock_ covers the pending list.
#define DGRAM_METHOD(name) "TolmDatagramSocket::" name

// The task holds the peer weakly: if the peer is dropped while the fetch is still queued, the lock
// fails and the task does nothing, instead of keeping the peer alive.
void TolmDatagramSocket::PostFetch(const std::shared_ptr<UdpConnectionInfo>& peer, const char* from) {
  std::weak_ptr<UdpConnectionInfo> weak_peer = peer;
  TolmSocketManager::PostIfSocketExists(
      peer->protocol_runtime(), manager_, fd_,
      [weak_peer](const std::shared_ptr<TolmBaseSocket>& s) {
        if (std::shared_ptr<UdpConnectionInfo> p = weak_peer.lock())
          static_cast<TolmDatagramSocket*>(s.get())->RecvUdpDataToBuffer(p);
      },
      nullptr, from);
}

// With fetching on, this just posts a task, and the pending entry follows once the datagram is in
// the ring. Otherwise the peer is queued at once and its bytes stay in the stream until
// InnerRecvFrom reads them.
void TolmDatagramSocket::OnUdpDataIn(uint64_t connection_id, uint32_t stream_id, int available) {
  static constexpr const char* kMethod = DGRAM_METHOD("OnUdpDataIn");
  const std::string tuple = Tuple(connection_id, stream_id);
  SOCKET_LOG_DEBUG(fd_, kMethod) << " socket_info = " << tuple << ", available_count =" << available;
  std::shared_ptr<UdpConnectionInfo> peer = GetConnInfoByStreamId(connection_id, stream_id);
  if (!peer || peer->GetSocketDriver() == nullptr) {
    SOCKET_LOG_INFO(fd_, kMethod) << "error, no available conn_info, socket_info=" << tuple;
    return;
  }
  // The flag is set while a direct-mode peer is queued or while a fetch is paused for lack of
  // room. In direct mode a second event would otherwise queue the same peer twice; in fetch mode
  // it would post a fetch before a read has made room.
  if (peer->in_data_list().load()) {
    SOCKET_LOG_DEBUG(fd_, kMethod) << "has data for receive, return, socket_info=" << tuple;
    return;
  }
  CHECK(base::MessageLoop::current() == peer->protocol_runtime())
      << "warning, invalid message loop update:, socket_info=" << tuple;
  if (IsFetchUdpEnabled()) {
    PostFetch(peer, DGRAM_METHOD("OnUdpDataIn"));
    return;
  }
  {
    oxa::NamedAutoLock guard(peer_lock_, __func__, __FILE__);
    // Entry and flag change together under the lock, just as InnerRecvFrom pops and clears them
    // together, so in direct mode the two agree.
    udp_data_stream_id_list_.push_back(peer);
    peer->in_data_list().store(true);
  }
  SOCKET_LOG_DEBUG(fd_, kMethod) << "udp_data_stream_id_list_, add datain event, socket_info=" << tuple;
  UpdateSocketCanReadEvt(available);
  SocketEvtNotify(kSocketEvtReadable, 1, peer->remote_addr());
}

// The size is asked first, then the pool must admit it, and just then is the datagram read.
// Stopping before the read leaves it in the stream, so a refusal loses nothing.
void TolmDatagramSocket::RecvUdpDataToBuffer(const std::shared_ptr<UdpConnectionInfo>& peer) {
  static constexpr const char* kMethod = DGRAM_METHOD("RecvUdpDataToBuffer");
  SOCKET_LOG_DEBUG(fd_, kMethod) << "start";
  std::shared_ptr<TolmSocketManager> manager = manager_.lock();
  RylL2StreamDriverIf* driver = peer->GetSocketDriver();
  if (driver == nullptr || !manager) {
    SetSocketError(ENETUNREACH);
    return;
  }
  // 0 is an empty datagram, whole and to be delivered.
  const int length = driver->GetWholeDatagramLength(peer->stream_id());
  // No complete datagram is there, which is an ordinary outcome for a fetch task. Nothing has been
  // reserved yet, so there is nothing to give back.
  if (length < 0) {
    SOCKET_LOG_DEBUG(fd_, kMethod) << "no data available, return, packet_len=" << length;
    return;
  }
  TolmSocketBufferPool* pool = manager->scheduler()->pool();
  PausedReceiver paused{peer, peer->protocol_runtime(), fd_};
  if (!pool->IsRecvBufferAvailable(fd_, static_cast<uint32_t>(peer->recv_ring().size()),
                                   peer->used_recv_buffer_size().load(),
                                   static_cast<uint32_t>(length), &paused)) {
    // Two flags describe the pause: fetch_paused makes a later ReadUdpData on this peer post the
    // fetch again, and in_data_list makes OnUdpDataIn ignore events until then.
    peer->fetch_paused().store(true);
    peer->in_data_list().store(true);
    return;
  }
  // At least one byte is requested because malloc(0) may return null. An empty datagram thus still
  // gets a buffer, while its node keeps the length 0.
  uint8_t* bytes = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(std::max(length, 1))));
  auto node = std::make_unique<DataBuffer>(bytes, static_cast<uint64_t>(length), true);
  struct iovec iov = {bytes, static_cast<size_t>(length)};
  const int count = driver->readv(peer->inner_fd(), peer->stream_id(), &iov, 1);
  // Cleared before the result is checked, so new data events get through after a failed read as
  // well as after a good one.
  peer->in_data_list().store(false);
  if (count < 0 || (count == 0 && length > 0)) {
    // The admission above counted these bytes. For a delivered datagram ReadUdpData releases them,
    // but here no node will reach it, so they are given back at once.
    pool->ReleaseRecvBuffer(static_cast<uint64_t>(length));
    SOCKET_LOG_ERROR(fd_, kMethod) << "warning: no read data, receive_count=" << count;
    RecvBufferStateNotify(peer->remote_addr());
    return;
  }
  // The read must match the announced size, since a shorter count would leave the datagram's tail
  // in the stream and the pool was charged for the full length.
  CHECK(count == length) << "receive_count = " << count << ", packet_len = " << length;
  CHECK(peer->recv_ring().push(node.get())) << "no buffer to recv udp data !";
  // Ownership moves to the ring once the push has succeeded; ReadUdpData wraps the popped pointer
  // again and frees it.
  node.release();
  peer->used_recv_buffer_size().fetch_add(static_cast<uint32_t>(count));
  {
    oxa::NamedAutoLock guard(peer_lock_, __func__, __FILE__);
    // Appended after the push and the byte count, so a reader that finds this entry also finds its
    // node, and its subtraction cannot run ahead of the addition.
    udp_data_stream_id_list_.push_back(peer);
  }
  RecvBufferStateNotify(peer->remote_addr());
  // The stream may hold the next whole datagram already.
  if (driver->GetWholeDatagramLength(peer->stream_id()) >= 0)
    PostFetch(peer, DGRAM_METHOD("RecvUdpDataToBuffer"));
}

// Readiness is taken from the pending list over all peers, and the address is just passed along:
// if this peer is drained but another still has an entry, the event carries 1. The lock is
// released before the notification goes out.
void TolmDatagramSocket::RecvBufferStateNotify(const IPEndPoint& address) {
  bool any = false;
  {
    oxa::NamedAutoLock guard(peer_lock_, __func__, __FILE__);
    any = !udp_data_stream_id_list_.empty();
  }
  SocketEvtNotify(kSocketEvtReadable, any ? 1 : 0, address);
}

// Either address pair is optional and is skipped when its pointer or its length is null. A given
// buffer smaller than sockaddr_in, or a failed conversion, ends in -1 with EINVAL. Both lengths
// are in-out: capacity on entry, bytes written on return.
int TolmDatagramSocket::RetrieveAddrInfoFromConnInfo(const UdpConnectionInfo& peer,
                                                     struct sockaddr* source,
                                                     int* source_length,
                                                     struct sockaddr* target,
                                                     int* target_length) {
  static constexpr const char* kMethod = DGRAM_METHOD("RetrieveAddrInfoFromConnInfo");
  const bool wants_target = target != nullptr && target_length != nullptr;
  // In the proxy domain a caller that does not ask for the target gets the proxy target as the
  // source. A caller that does ask gets the remote address as the source and the proxy target
  // separately.
  const IPEndPoint& from = (domain == kTolmDomainProxy && !wants_target) ? peer.proxy_target_addr()
                                                                         : peer.remote_addr();
  if (source != nullptr && source_length != nullptr) {
    // A negative length is raised to 0 before the cast, since in an unsigned socklen_t -1 would
    // become a huge capacity.
    socklen_t written = static_cast<socklen_t>(std::max(*source_length, 0));
    if (*source_length < static_cast<int>(sizeof(sockaddr_in)) ||
        !from.ToSockAddr(source, &written)) {
      SOCKET_LOG_ERROR(fd_, kMethod) << "failed because of addr error, remote_addr="
                                     << from.ToString();
      SetSocketError(EINVAL);
      return -1;
    }
    *source_length = static_cast<int>(written);
  }
  if (wants_target) {
    socklen_t written = static_cast<socklen_t>(std::max(*target_length, 0));
    if (*target_length < static_cast<int>(sizeof(sockaddr_in)) ||
        !peer.proxy_target_addr().ToSockAddr(target, &written)) {
      SOCKET_LOG_ERROR(fd_, kMethod) << "failed because of addr error, proxy_target_addr="
                                     << peer.proxy_target_addr().ToString();
      SetSocketError(EINVAL);
      return -1;
    }
    *target_length = static_cast<int>(written);
  }
  return 0;
}

// A null buffer is accepted with length 0. In fetch mode such a read still consumes a datagram and
// copies nothing.
int TolmDatagramSocket::RecvFromWithProxy(void* buffer, int length, int flags,
                                          struct sockaddr* source, int* source_length,
                                          struct sockaddr* target, int* target_length) {
  static constexpr const char* kMethod = DGRAM_METHOD("RecvFromWithProxy");
  if (length < 0 || (length > 0 && buffer == nullptr)) {
    SetSocketError(EINVAL);
    return -1;
  }
  const bool peek = (flags & kTolmMsgPeekFlag) != 0;
  int n = 0;
  {
    oxa::NamedAutoLock guard(recv_lock_, __func__, __FILE__);
    // Cleared first because the success path of ReadUdpData does not set errno, and a value left
    // by an earlier call would look like this read's outcome.
    errno = 0;
    if (!IsFetchUdpEnabled()) {
      n = InnerRecvFrom(buffer, length, flags, source, source_length, target, target_length);
    } else if (peek) {
      n = PeekUdpData(buffer, length, source, source_length, target, target_length);
    } else {
      n = ReadUdpData(buffer, length, source, source_length, target, target_length);
      // Kept across the readiness update, whose calls may change errno.
      const int error = errno;
      if (n >= 0 && error == 0 && source != nullptr && source_length != nullptr) {
        IPEndPoint from;
        if (from.FromSockAddr(source, static_cast<socklen_t>(*source_length)))
          RecvBufferStateNotify(from);
      }
      errno = error;
    }
  }
  // The read's errno: 0 with a datagram (an empty one included), EAGAIN
  // when nothing was read. The lines below must not change it.
  const int error = errno;
  if (!peek) {
    SOCKET_LOG_DEBUG(fd_, kMethod) << "count=" << n;
    if (n == 0 && !IsClosing()) SOCKET_LOG_DEBUG(fd_, kMethod) << "Warning, RecvFrom return 0";
    AddRxBytesCount(n);
  }
  errno = error;
  return n;
}

// The front entry stays in place so that a failure to write the addresses leaves the datagram for
// the next call. The returned shared pointer keeps the peer alive after the lock is released.
std::shared_ptr<UdpConnectionInfo> TolmDatagramSocket::PendingHead(const char* method) {
  oxa::NamedAutoLock guard(peer_lock_, __func__, __FILE__);
  if (udp_data_stream_id_list_.empty()) {
    SOCKET_LOG_DEBUG(fd_, method) << "udp_data_stream_id_list_ is blank, warning";
    errno = EAGAIN;
    return nullptr;
  }
  return udp_data_stream_id_list_.front();
}

int TolmDatagramSocket::ReadUdpData(void* buffer, int length, struct sockaddr* source,
                                    int* source_length, struct sockaddr* target,
                                    int* target_length) {
  static constexpr const char* kMethod = DGRAM_METHOD("ReadUdpData");
  std::shared_ptr<UdpConnectionInfo> peer = PendingHead(kMethod);
  if (!peer) return 0;
  // The entry leaves only once its addresses were written, so the ring and
  // the pending list stay paired.
  if (RetrieveAddrInfoFromConnInfo(*peer, source, source_length, target, target_length) != 0)
    return -1;
  {
    oxa::NamedAutoLock guard(peer_lock_, __func__, __FILE__);
    // The lock was released after PendingHead, so the front is compared again; popping blindly
    // could take away another peer's entry.
    if (!udp_data_stream_id_list_.empty() && udp_data_stream_id_list_.front() == peer)
      udp_data_stream_id_list_.pop_front();
  }
  std::unique_ptr<DataBuffer> node(static_cast<DataBuffer*>(peer->recv_ring().pop()));
  // An entry without a node is reported as 0 with EAGAIN, which keeps it apart from an empty
  // datagram, where a node of length 0 exists.
  if (!node) {
    errno = EAGAIN;
    return 0;
  }
  // With a 1200-byte datagram and a 500-byte buffer, 500 bytes are copied and the other 700 go
  // away with the node. The counters below still give back the full 1200, matching what the fetch
  // charged.
  const int copied = std::min(length, static_cast<int>(node->length));
  if (copied > 0) std::memcpy(buffer, node->data, static_cast<size_t>(copied));
  peer->used_recv_buffer_size().fetch_sub(static_cast<uint32_t>(node->length));
  if (std::shared_ptr<TolmSocketManager> manager = manager_.lock())
    manager->scheduler()->pool()->ReleaseRecvBuffer(node->length);
  peer->in_data_list().store(false);
  // The exchange takes the pause and clears it in one step, so one refused fetch is posted again
  // once. It comes after the release above, so the new fetch meets the freed room. A peer waiting
  // to close gets no further fetch.
  if (peer->status() != kSocketCloseWaiting && peer->fetch_paused().exchange(false)) {
    CHECK(peer->protocol_runtime() != nullptr) << "protocol_runtime_";
    PostFetch(peer, DGRAM_METHOD("ReadUdpData"));
  }
  // The closed event is held back until the ring is drained: with two datagrams left, the first
  // read stays silent and the second reports the close.
  if (peer->status() == kSocketCloseWaiting && peer->recv_ring().empty()) {
    SOCKET_LOG_INFO(fd_, kMethod) << "UDP socket is closed by remote, "
                                  << Tuple(peer->connection_id(), peer->stream_id());
    SocketEvtNotify(kSocketEvtClosed, 1, peer->remote_addr());
  }
  return copied;
}

// Entry, node and byte counts stay as they are, so the next read returns the same datagram. The
// raw node pointer stays usable during the copy because ReadUdpData, which frees nodes, runs under
// the same recv_lock_.
int TolmDatagramSocket::PeekUdpData(void* buffer, int length, struct sockaddr* source,
                                    int* source_length, struct sockaddr* target,
                                    int* target_length) {
  std::shared_ptr<UdpConnectionInfo> peer = PendingHead(DGRAM_METHOD("PeekUdpData"));
  if (!peer) return 0;
  if (RetrieveAddrInfoFromConnInfo(*peer, source, source_length, target, target_length) != 0)
    return -1;
  const DataBuffer* node = static_cast<const DataBuffer*>(peer->recv_ring().peek(0));
  if (node == nullptr) {
    errno = EAGAIN;
    return 0;
  }
  const int copied = std::min(length, static_cast<int>(node->length));
  if (copied > 0) std::memcpy(buffer, node->data, static_cast<size_t>(copied));
  return copied;
}

int TolmDatagramSocket::InnerRecvFrom(void* buffer, int length, int flags, struct sockaddr* source,
                                      int* source_length, struct sockaddr* target,
                                      int* target_length) {
  static constexpr const char* kMethod = DGRAM_METHOD("InnerRecvFrom");
  const bool peek = (flags & kTolmMsgPeekFlag) != 0;
  std::shared_ptr<UdpConnectionInfo> peer = PendingHead(kMethod);
  if (!peer) return 0;
  RylL2StreamDriverIf* driver = peer->GetSocketDriver();
  if (driver == nullptr) {
    SocketEvtNotify(kSocketEvtWritable, 0, peer->remote_addr());
    SetSocketError(ENETUNREACH);
    return -1;
  }
  if (RetrieveAddrInfoFromConnInfo(*peer, source, source_length, target, target_length) != 0)
    return -1;
  // Asked before the read, because a count of 0 alone is ambiguous: a whole length of 0 means an
  // empty datagram, and a negative one means nothing is there.
  const int whole = driver->GetWholeDatagramLength(peer->stream_id());
  // The flag is cleared before the stream is read, so data arriving during the read can queue the
  // peer again; OnUdpDataIn would drop that event if the flag were still set. A peek leaves both
  // entry and flag alone.
  if (!peek) {
    oxa::NamedAutoLock guard(peer_lock_, __func__, __FILE__);
    if (!udp_data_stream_id_list_.empty() && udp_data_stream_id_list_.front() == peer)
      udp_data_stream_id_list_.pop_front();
    peer->in_data_list().store(false);
  }
  int count = 0;
  if (whole >= 0) {
    struct iovec iov = {buffer, static_cast<size_t>(length)};
    count = peek ? driver->peek(peer->stream_id(), &iov, 1)
                 : driver->readv(peer->inner_fd(), peer->stream_id(), &iov, 1);
  }
  // Brings the count into the range 0 to length: an error of -1 becomes 0, and a count above the
  // buffer size is cut to it.
  const int n = std::max(0, std::min(count, length));
  if (n == 0 && whole != 0) SOCKET_LOG_INFO(fd_, kMethod) << "warning: no read data, receive_count=" << 0;
  if (GetAvailableDataCount() == 0) SocketEvtNotify(kSocketEvtReadable, 0, peer->remote_addr());
  // An empty datagram was read; otherwise nothing was.
  errno = n == 0 && whole != 0 ? EAGAIN : 0;
  return n;
}

// The peer must still be in the address table. The source comes without a length and is read as a
// sockaddr_in. Failures return -1 without setting a socket error, unlike the receive calls.
int TolmDatagramSocket::GetProxyTargetAddrByFromAddr(const struct sockaddr* source,
                                                     struct sockaddr* target,
                                                     int* target_length) {
  static constexpr const char* kMethod = DGRAM_METHOD("GetProxyTargetAddrByFromAddr");
  IPEndPoint from;
  if (source == nullptr || !from.FromSockAddr(source, sizeof(sockaddr_in))) {
    SOCKET_LOG_ERROR(fd_, kMethod) << "source address error";
    return -1;
  }
  SOCKET_LOG_DEBUG(fd_, kMethod) << "GetProxyTarget For " << from.ToString();
  std::shared_ptr<UdpConnectionInfo> peer = GetConnInfoByAddr(from);
  socklen_t written =
      target_length != nullptr ? static_cast<socklen_t>(std::max(*target_length, 0)) : 0;
  if (!peer || target == nullptr || target_length == nullptr ||
      *target_length < static_cast<int>(sizeof(sockaddr_in)) ||
      !peer->proxy_target_addr().ToSockAddr(target, &written)) {
    SOCKET_LOG_ERROR(fd_, kMethod) << "no proxy target for " << from.ToString();
    return -1;
  }
  *target_length = static_cast<int>(written);
  return 0;
}

}  // namespace net
