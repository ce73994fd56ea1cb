/*
 * Implements a datagram socket whose single descriptor serves many remote peers, each carried by
 * its own QUIC stream. A peer is filed twice, by address text for sending and by connection and
 * stream id for the notices of the transport, and a third list names the peers with data to
 * receive. These tables share peer_lock_ and must change together; the functions ending in Locked
 * expect the caller to hold it. Removal takes two steps: peers leave the tables under the lock,
 * then FinishRemoval closes their streams after it is released. A stream that closes by itself
 * first marks its peer as closing, and the peer stays filed until a reset, a replacement or the
 * close of the socket.
 */
#include "appsocket/tolm_datagram_socket.h"

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "transport/ryl_l2_socket_driver_if.h"
#include "transport/socket_log.h"
#include "appsocket/tolm_socket_agent.h"
#include "appsocket/tolm_socket_manager.h"
#include "base/logging.h"
#include "base/message_loop.h"

namespace net {

namespace {

constexpr int32_t kSendToLockLevel = 5;

// Joins two string literals at compile time, so DGRAM_METHOD("Send") becomes
// "TolmDatagramSocket::Send". The argument has to be a literal, not a variable.
#define DGRAM_METHOD(name) "TolmDatagramSocket::" name

}  // namespace

TolmDatagramSocket::TolmDatagramSocket(const std::shared_ptr<TolmSocketManager>& manager,
                                       int domain, int type, int protocol)
    : TolmBaseSocket(manager, domain, type, protocol), send_to_lock_("udp_send_to", kSendToLockLevel) {
  // No datagram can be waiting yet, so the socket starts as not readable. It starts as writable
  // because a datagram socket needs no handshake before its first send.
  SocketEvtNotify(kSocketEvtReadable, 0, false);
  SocketEvtNotify(kSocketEvtWritable, 1, false);
}

TolmDatagramSocket::~TolmDatagramSocket() = default;

// Log text for one stream of this socket: descriptor 7, connection 12 and stream 4 give "(7, 12,
// 4)".
std::string TolmDatagramSocket::Tuple(uint64_t connection_id, uint32_t stream_id) const {
  return "(" + std::to_string(fd_) + ", " + std::to_string(connection_id) + ", " +
         std::to_string(stream_id) + ")";
}

// Datagram sockets have no pending connections to accept. errno is set directly here, without
// SetSocketError, so the refusal leaves no pending error on the socket.
int TolmDatagramSocket::Listen(int /*backlog*/) {
  SOCKET_LOG_ERROR(fd_, DGRAM_METHOD("Listen")) << "Listen for UDP socket";
  errno = EOPNOTSUPP;
  return -1;
}

// Connecting is local work: it records the default peer for Send and the source filter for Recv,
// then sets the status. No stream is opened and no peer is added to the tables here.
int TolmDatagramSocket::Connect(const struct sockaddr* address, int length) {
  static constexpr const char* kMethod = DGRAM_METHOD("Connect");
  // AF_UNSPEC dissolves the association. This test has to come before the one for an established
  // socket, which would otherwise refuse the call. The length is checked first so that the family
  // field is read only if the caller supplied it. peer_ keeps its old value, which does no harm to
  // Send and Recv because both test the status before they use it.
  if (address != nullptr && length >= static_cast<int>(sizeof(sa_family_t)) &&
      address->sa_family == AF_UNSPEC) {
    status_.store(kSocketCreated);
    SOCKET_LOG_ERROR(fd_, kMethod) << "sin_family = AF_UNSPEC";
    return 0;
  }
  // Changing the peer takes two calls: one with AF_UNSPEC to leave the established status, then
  // one with the new address. A direct second connect fails with EINVAL, even for the same
  // address.
  if (status_.load() == kSocketEstablished) {
    SetSocketError(EINVAL);
    SOCKET_LOG_ERROR(fd_, kMethod) << "UDP sockeet has connected";
    return -1;
  }
  IPEndPoint remote;
  if (address == nullptr || length <= 0 ||
      !remote.FromSockAddr(address, static_cast<socklen_t>(length))) {
    SetSocketError(EINVAL);
    SOCKET_LOG_ERROR(fd_, kMethod) << "failed because of addr error";
    return -1;
  }
  // The address is stored before the status, because Send and Recv take the established status as
  // their sign that peer_ can be used.
  SetRemoteAddr(remote);
  status_.store(kSocketEstablished);
  SOCKET_LOG_INFO(fd_, kMethod) << "succeed, remote_addr=" << remote.ToString();
  return 0;
}

// Sends to the connected peer by turning peer_ back into a socket address and calling SendTo, so
// connected and addressed sends share one path. Without a connection it fails with EINVAL.
int TolmDatagramSocket::Send(const void* buffer, int length, int flags) {
  static constexpr const char* kMethod = DGRAM_METHOD("Send");
  if (status_.load() != kSocketEstablished) {
    SOCKET_LOG_ERROR(fd_, kMethod) << ", warning, UDP socket is not in connect state";
    SetSocketError(EINVAL);
    return -1;
  }
  struct sockaddr_in to {};
  // Goes in as the room available in |to|, which is that of an IPv4 address, and is then passed on
  // as the length of the destination.
  socklen_t to_length = sizeof(to);
  if (!peer_.ToSockAddr(reinterpret_cast<struct sockaddr*>(&to), &to_length)) {
    SOCKET_LOG_ERROR(fd_, kMethod) << "failed because of addr error, remote_addr="
                                   << peer_.ToString();
    SetSocketError(EINVAL);
    return -1;
  }
  return SendTo(buffer, length, flags, reinterpret_cast<struct sockaddr*>(&to),
                static_cast<int>(to_length));
}

// Receives through RecvFrom and then compares the source with the connected peer. If 20 bytes
// arrive from the peer, the result is 20; if they arrive from another address, it is 0 with errno
// EAGAIN, although |buffer| has been handed to RecvFrom and may have been written.
int TolmDatagramSocket::Recv(void* buffer, int length, int flags) {
  static constexpr const char* kMethod = DGRAM_METHOD("Recv");
  if (status_.load() != kSocketEstablished) {
    SOCKET_LOG_ERROR(fd_, kMethod) << "warning, UDP socket is not in connect state";
    SetSocketError(EINVAL);
    return -1;
  }
  struct sockaddr_in from {};
  int from_length = sizeof(from);
  const int n = RecvFrom(buffer, length, flags, reinterpret_cast<struct sockaddr*>(&from),
                         &from_length);
  // A failure underneath is reported as it is, not as "nothing read".
  if (n < 0) return -1;
  // Saved because the address conversion and the logging below may change errno. It is put back
  // when the source matches, so the caller sees what RecvFrom left.
  const int error = errno;
  IPEndPoint source;
  const std::string source_text =
      source.FromSockAddr(reinterpret_cast<struct sockaddr*>(&from),
                          static_cast<socklen_t>(from_length))
          ? source.ToString()
          : std::string();
  SOCKET_LOG_DEBUG(fd_, kMethod) << ", from_ip=" << source_text
                                 << ", connected remote_addr=" << peer_.ToString();
  // A datagram from another address is dropped: nothing was read.
  const bool ours = source_text == peer_.ToString();
  errno = ours ? error : EAGAIN;
  return ours ? n : 0;
}

int TolmDatagramSocket::RecvFrom(void* buffer, int length, int flags, struct sockaddr* address,
                                 int* address_length) {
  // The two null arguments stand for the proxy target, which a plain RecvFrom has no way to
  // return.
  return RecvFromWithProxy(buffer, length, flags, address, address_length, nullptr, nullptr);
}

// Answers whether anything can be received, not how much: with three peers in the list the result
// is still 1.
int TolmDatagramSocket::GetAvailableDataCount() {
  oxa::NamedAutoLock guard(peer_lock_, __func__, __FILE__);
  return udp_data_stream_id_list_.empty() ? 0 : 1;
}

// Returns 0 for a null address as well as for an unknown peer, so a caller cannot tell the two
// apart by the result.
uint32_t TolmDatagramSocket::GetStreamId(const IPEndPoint* address) {
  if (address == nullptr) return 0;
  std::shared_ptr<UdpConnectionInfo> peer = GetConnInfoByAddr(*address);
  if (!peer) {
    SOCKET_LOG_ERROR(fd_, DGRAM_METHOD("GetStreamId"))
        << "ERROR, coud not find remote address=" << address->ToString()
        << ", in udp_remote_stream_map_";
    return 0;
  }
  return peer->stream_id();
}

// Wraps the choice made by LoopFor and hands out the task runner of that loop. The result is null
// if no loop was found, so callers must test it before posting.
std::shared_ptr<base::SingleThreadTaskRunner> TolmDatagramSocket::GetMessageLoop(
    int kind, const struct sockaddr* address, int length) {
  base::MessageLoop* loop = LoopFor(kind, address, length);
  return loop != nullptr ? loop->task_runner() : nullptr;
}

// Picks the loop on which a transfer has to run. A send uses the loop of the peer at the
// destination, a receive that of the first peer in the pending list. If there is no such peer, the
// loop of the connection found for the socket's own address is used. A destination that cannot be
// converted gives null with no such fallback, and an unknown kind ends the process through CHECK.
base::MessageLoop* TolmDatagramSocket::LoopFor(int flag, const struct sockaddr* address,
                                               int length) {
  static constexpr const char* kMethod = DGRAM_METHOD("GetMessageLoop");
  CHECK(flag == kLoopForSendTo || flag == kLoopForRecvFrom) << "loop flag " << flag;
  std::shared_ptr<UdpConnectionInfo> peer;
  if (flag == kLoopForSendTo) {
    IPEndPoint to;
    if (address == nullptr || length <= 0 ||
        !to.FromSockAddr(address, static_cast<socklen_t>(length))) {
      SOCKET_LOG_ERROR(fd_, kMethod) << "addresst error, return nullptr";
      return nullptr;
    }
    peer = GetConnInfoByAddr(to);
  } else {
    oxa::NamedAutoLock guard(peer_lock_, __func__, __FILE__);
    // Only the front entry is read and it stays in the list. The shared pointer keeps the peer
    // alive once the lock is released at the end of this block.
    if (!udp_data_stream_id_list_.empty()) peer = udp_data_stream_id_list_.front();
  }
  if (peer) {
    SOCKET_LOG_DEBUG(fd_, kMethod) << (flag == kLoopForSendTo ? "send" : "recv")
                                   << ", conn_info=" << peer->ToString()
                                   << ", conn_info->thread" << peer->protocol_runtime();
    return peer->protocol_runtime();
  }
  base::MessageLoop* loop = GetProtocolRunTime(self_);
  SOCKET_LOG_INFO(fd_, kMethod) << "WARNING: no data available for receive, protocol_runtime_="
                                << loop;
  return loop;
}

// Tells whether closing now would lose unsent data. Without a manager there is no scheduler left
// to send it, so the answer is true. Otherwise one peer with a non-empty buffer is enough for
// false.
bool TolmDatagramSocket::CanClose() {
  std::shared_ptr<TolmSocketManager> manager = manager_.lock();
  if (!manager || IsPeerClosed()) return true;
  // The rings are checked outside the peer lock: the scheduler's drain holds
  // a ring's lock while it asks this socket for its peers.
  Peers peers;
  {
    oxa::NamedAutoLock guard(peer_lock_, __func__, __FILE__);
    for (const auto& [text, peer] : udp_remote_stream_map_) peers.push_back(peer);
  }
  for (const std::shared_ptr<UdpConnectionInfo>& peer : peers) {
    // A closing peer or one without a descriptor has no buffer to wait for: SetStreamCloseState
    // sets that status and releases the descriptor together.
    if (peer->status() == kSocketCloseWaiting || peer->inner_fd() <= 0) continue;
    if (!manager->scheduler()->IsFdBufferEmpty(peer->protocol_runtime(), peer->inner_fd()))
      return false;
  }
  return true;
}

// Closes in three steps: mark the socket and copy the peers under the lock, close their streams
// without it, then empty the tables under it again. Driver and manager are thus called while
// peer_lock_ is free, and the copied pointers keep the peers alive meanwhile.
int TolmDatagramSocket::CloseSocket() {
  static constexpr const char* kMethod = DGRAM_METHOD("CloseSocket");
  Peers peers;
  {
    oxa::NamedAutoLock guard(peer_lock_, __func__, __FILE__);
    SOCKET_LOG_DEBUG(fd_, kMethod) << "udp_remote_stream_map_.size=" << udp_remote_stream_map_.size();
    // A second close changes nothing; a detached socket (timed out with its
    // manager) still drops its peers and their descriptors.
    if (status_.load() == kSocketCloseWaiting) {
      SOCKET_LOG_INFO(fd_, kMethod) << "socket is already in closing state, return 0";
      return 0;
    }
    // Set under the same hold of the lock as the test above, so of two closes on different threads
    // one does the work and the other returns 0.
    status_.store(kSocketCloseWaiting);
    ClearBlockingListLocked();
    for (const auto& [text, peer] : udp_remote_stream_map_) peers.push_back(peer);
  }
  std::shared_ptr<TolmSocketManager> manager = manager_.lock();
  for (const std::shared_ptr<UdpConnectionInfo>& peer : peers) {
    if (RylL2StreamDriverIf* driver = peer->GetSocketDriver()) {
      // A peer already marked as closing had its stream closed by SetStreamCloseState.
      // DeleteClosedStream is still due for it, so it stands outside the condition.
      if (peer->status() != kSocketCloseWaiting) driver->CloseStream(peer->stream_id());
      driver->DeleteClosedStream(peer->stream_id());
    }
    if (manager) manager->RemoveConnectionSocketInfoMap(fd_, peer->connection_id(), peer->stream_id());
    SOCKET_LOG_INFO(fd_, kMethod) << "socket_info=" << Tuple(peer->connection_id(), peer->stream_id());
  }
  {
    oxa::NamedAutoLock guard(peer_lock_, __func__, __FILE__);
    // Cleared a second time because the lock was free during the loop above and entries may have
    // been added since.
    ClearBlockingListLocked();
    udp_remote_stream_map_.clear();
    udp_stream_remote_map_.clear();
    udp_data_stream_id_list_.clear();
  }
  SOCKET_LOG_INFO(fd_, kMethod) << "end";
  // Sent after the tables are empty and the lock is released, so an observer that calls back into
  // the socket finds no peers and does not meet a held peer_lock_.
  NotifyAllSocketEvtObserver(kSocketEvtClosed, 1);
  return 0;
}

// The transport closed one stream. The peer is marked as closing but stays in the tables;
// ConnectionReset is the notice that also removes it.
void TolmDatagramSocket::OnClosedStream(uint64_t connection_id, uint32_t stream_id) {
  static constexpr const char* kMethod = DGRAM_METHOD("OnClosedStream");
  SOCKET_LOG_INFO(fd_, kMethod) << "connection_id=" << connection_id << ", stream_id=" << stream_id;
  if (IsPeerClosed()) {
    SOCKET_LOG_INFO(fd_, kMethod) << "alread in close state";
    return;
  }
  SetStreamCloseState(connection_id, stream_id);
  if (std::shared_ptr<TolmSocketManager> manager = manager_.lock())
    manager->RemoveConnectionSocketInfoMap(fd_, connection_id, stream_id);
  // BlockSocketWrite may have cleared the writable state on account of this stream. Raising it
  // again keeps a waiting writer from depending on a stream that has closed.
  SocketEvtNotify(kSocketEvtWritable, 1, false);
}

// Marks the peer as closing, then takes it out of the tables. The order matters:
// SetStreamCloseState finds the peer by its ids and needs its address for the closed event, and
// the status it sets keeps FinishRemoval from closing the stream again.
void TolmDatagramSocket::ConnectionReset(uint64_t connection_id, uint32_t stream_id) {
  SOCKET_LOG_INFO(fd_, DGRAM_METHOD("ConnectionReset"))
      << " for UDP socket,  connection_id=" << connection_id << ", stream_id=" << stream_id;
  SetStreamCloseState(connection_id, stream_id);
  Peers removed;
  {
    oxa::NamedAutoLock guard(peer_lock_, __func__, __FILE__);
    DeleteConnInfoByStreamIdLocked({connection_id, stream_id}, &removed);
  }
  FinishRemoval(removed);
}

void TolmDatagramSocket::OnConnectionTimeoutNotify(uint64_t connection_id, uint32_t stream_id) {
  SOCKET_LOG_INFO(fd_, DGRAM_METHOD("OnConnectionTimeoutNotify"))
      << " for UDP socket,  connection_id=" << connection_id << ", stream_id=" << stream_id;
  // The reset runs later on this loop, and only while the socket is there.
  TolmSocketManager::PostIfSocketExists(
      base::MessageLoop::current(), manager_, fd_,
      [connection_id, stream_id](const std::shared_ptr<TolmBaseSocket>& s) {
        s->ConnectionReset(connection_id, stream_id);
      },
      nullptr, DGRAM_METHOD("OnConnectionTimeoutNotify"));
}

// The writable event goes out for the socket as a whole; the connection id serves the log alone,
// and no peer is looked up.
void TolmDatagramSocket::SocketIFUPNotify(uint64_t connection_id) {
  SOCKET_LOG_INFO(fd_, DGRAM_METHOD("SocketIFUPNotify")) << "connection_id=" << connection_id;
  SocketEvtNotify(kSocketEvtWritable, 1, false);
}

void TolmDatagramSocket::SocketBufferSendDone(uint64_t connection_id, uint32_t stream_id) {
  SOCKET_LOG_DEBUG(fd_, DGRAM_METHOD("SocketBufferSendDone")) << Tuple(connection_id, stream_id);
  // Only a socket in time-wait acts on this notice, as it may have been holding back its close for
  // the sake of unsent data. In any other status the notice is just logged.
  if (status_.load() == kSocketTimeWait) PostCloseAfterBufferEmpty(DGRAM_METHOD("SocketBufferSendDone"));
}

// Clears the writable state. If the stream belongs to a known peer, its address goes with the
// event, so the notice concerns that destination; otherwise it is raised without an address.
void TolmDatagramSocket::BlockSocketWrite(uint64_t connection_id, uint32_t stream_id) {
  SOCKET_LOG_DEBUG(fd_, DGRAM_METHOD("BlockSocketWrite")) << Tuple(connection_id, stream_id);
  if (std::shared_ptr<UdpConnectionInfo> peer = GetConnInfoByStreamId(connection_id, stream_id)) {
    SocketEvtNotify(kSocketEvtWritable, 0, peer->remote_addr());
  } else {
    SocketEvtNotify(kSocketEvtWritable, 0, false);
  }
}

void TolmDatagramSocket::SocketCanWrite(uint64_t connection_id, uint32_t stream_id) {
  SOCKET_LOG_DEBUG(fd_, DGRAM_METHOD("SocketCanWrite")) << Tuple(connection_id, stream_id);
  // A closing non-blocking socket ignores the notice. A blocking one still passes it on, even
  // while closing.
  if (IsClosing() && IsNonBlocking()) return;
  if (std::shared_ptr<UdpConnectionInfo> peer = GetConnInfoByStreamId(connection_id, stream_id)) {
    SocketEvtNotify(kSocketEvtWritable, 1, peer->remote_addr());
  } else {
    // A can-write notice never makes the socket unwritable.
    SocketEvtNotify(kSocketEvtWritable, 1, false);
  }
}

// Peers.

std::shared_ptr<UdpConnectionInfo> TolmDatagramSocket::GetConnInfoByAddr(const IPEndPoint& address) {
  // The key is the text of the address, so each insert and lookup must use ToString of the same
  // class. The returned pointer stays valid after the lock is released, but by then the peer may
  // have left the tables.
  oxa::NamedAutoLock guard(peer_lock_, __func__, __FILE__);
  auto it = udp_remote_stream_map_.find(address.ToString());
  return it == udp_remote_stream_map_.end() ? nullptr : it->second;
}

std::shared_ptr<UdpConnectionInfo> TolmDatagramSocket::GetConnInfoByStreamId(uint64_t connection_id,
                                                                            uint32_t stream_id) {
  oxa::NamedAutoLock guard(peer_lock_, __func__, __FILE__);
  auto it = udp_stream_remote_map_.find({connection_id, stream_id});
  return it == udp_stream_remote_map_.end() ? nullptr : it->second;
}

// Includes peers marked as closing, which stay filed until they are removed;
// PeersOnConnectionLocked leaves them out.
size_t TolmDatagramSocket::peer_count() {
  oxa::NamedAutoLock guard(peer_lock_, __func__, __FILE__);
  return udp_remote_stream_map_.size();
}

// Counts the entries of the pending list, where GetAvailableDataCount reduces them to 0 or 1.
size_t TolmDatagramSocket::pending_count() {
  oxa::NamedAutoLock guard(peer_lock_, __func__, __FILE__);
  return udp_data_stream_id_list_.size();
}

// Counts the peers that weigh against the limit per connection. With three peers on connection 7,
// one of them closing, the result is 2. It walks the whole table, which also holds the peers of
// other connections.
size_t TolmDatagramSocket::PeersOnConnectionLocked(uint64_t connection_id) const {
  size_t count = 0;
  for (const auto& [key, peer] : udp_stream_remote_map_)
    count += (key.connection_id == connection_id && peer->status() != kSocketCloseWaiting) ? 1 : 0;
  return count;
}

std::shared_ptr<UdpConnectionInfo> TolmDatagramSocket::GetConnInfoByInnerFd(int inner_fd) {
  // Values of 0 and below mean "no descriptor", as in MakePeer, so they must not match a peer that
  // has none.
  if (inner_fd <= 0) return nullptr;
  oxa::NamedAutoLock guard(peer_lock_, __func__, __FILE__);
  for (const auto& [key, peer] : udp_stream_remote_map_)
    if (peer->inner_fd() == inner_fd) return peer;
  return nullptr;
}

// Finds the loop for a socket address with no peer to go by: address to connection id, then
// connection id to loop. Once host_ip_ is set, it replaces the address passed in. The result is
// null if the manager is gone or no connection belongs to the address, in which case the id is 0.
base::MessageLoop* TolmDatagramSocket::GetProtocolRunTime(const IPEndPoint& host_in) {
  static constexpr const char* kMethod = DGRAM_METHOD("GetProtocolRunTime");
  IPEndPoint host = host_in;
  if (host_ip_set_) {
    SOCKET_LOG_INFO(fd_, kMethod) << ", hostIp_ is " << host_ip_.ToString() << ", host_addr is "
                                  << host.ToString();
    host = host_ip_;
  }
  std::shared_ptr<TolmSocketManager> manager = manager_.lock();
  if (!manager) {
    SOCKET_LOG_ERROR(fd_, kMethod) << "tolm_socket_manager_  is not available";
    return nullptr;
  }
  const uint64_t connection_id = manager->GetConnectionBySelfAddr(host);
  base::MessageLoop* loop = connection_id != 0 ? manager->GetConnectionLoopOf(connection_id) : nullptr;
  if (loop == nullptr) SOCKET_LOG_INFO(fd_, kMethod) << ", warning: failed to get tolm_socket_node_ ";
  return loop;
}

// Builds a peer but does not file it; the caller adds it under peer_lock_. It fails with null if
// the manager is gone or no descriptor can be had. Because of shared_from_this, the socket itself
// must already be owned by a shared pointer.
std::shared_ptr<UdpConnectionInfo> TolmDatagramSocket::MakePeer(uint64_t connection_id,
                                                                uint32_t stream_id,
                                                                const IPEndPoint& remote,
                                                                const IPEndPoint& proxy_target,
                                                                base::MessageLoop* loop) {
  std::shared_ptr<TolmSocketManager> manager = manager_.lock();
  if (!manager) return nullptr;
  // Every peer's descriptor indexes the scheduler's tables: none, no peer.
  const int inner_fd = manager->agent()->AllocateSocketFd();
  if (inner_fd <= 0) {
    SOCKET_LOG_ERROR(fd_, DGRAM_METHOD("MakePeer")) << "failed to allocated inner_fd_=" << inner_fd;
    return nullptr;
  }
  return std::make_shared<UdpConnectionInfo>(
      connection_id, stream_id, manager->GetStreamDriver(connection_id), remote, proxy_target, loop,
      std::static_pointer_cast<TolmDatagramSocket>(shared_from_this()), manager, inner_fd);
}

bool TolmDatagramSocket::ValidateParameters(const SocketConnectRequest& request) const {
  // Only checks: the incoming peer's fields go into the peer, never into
  // the socket's own peer address, key, stream or node.
  SOCKET_LOG_DEBUG(fd_, DGRAM_METHOD("ValidateParameters")) << "info: (" << request.ToString() << ")";
  // An id of 0 means "none" for streams and connections alike, so a request carrying one cannot
  // name a peer.
  return request.protocol == kConnectProtocolDatagram && request.stream_id != 0 &&
         request.connection_id != 0;
}

// Admits a peer that opened a stream to this socket. The request is checked, its stream attached
// and the limit tested before a descriptor is spent on the peer; only then do the tables change.
// The writable event comes last, when a send to the new address can already find its peer.
bool TolmDatagramSocket::AddConnectionInfoForUDP(const SocketConnectRequest& request) {
  static constexpr const char* kMethod = DGRAM_METHOD("AddConnectionInfoForUDP");
  if (!ValidateParameters(request)) {
    SOCKET_LOG_ERROR(fd_, kMethod) << "parameter error: socket_info="
                                   << Tuple(request.connection_id, request.stream_id)
                                   << ", conninfo=" << request.ToString();
    return false;
  }
  std::shared_ptr<TolmSocketManager> manager = manager_.lock();
  RylL2StreamDriverIf* driver = manager ? manager->GetStreamDriver(request.connection_id) : nullptr;
  if (driver == nullptr || !driver->AttachIncomingStream(request.stream_id, kConnectProtocolDatagram)) {
    SOCKET_LOG_ERROR(fd_, kMethod) << "no stream for " << Tuple(request.connection_id, request.stream_id);
    return false;
  }
  {
    oxa::NamedAutoLock guard(peer_lock_, __func__, __FILE__);
    // The limit is for new addresses. One that already has a peer passes even at the limit,
    // because AddConnInfoLocked will replace the old entry. With a limit of 3, a third address is
    // admitted since 2 are counted, and a fourth is refused.
    if (PeersOnConnectionLocked(request.connection_id) >= kMaxDatagramPeersPerConnection &&
        udp_remote_stream_map_.count(request.first.ToString()) == 0) {
      SOCKET_LOG_ERROR(fd_, kMethod) << "too many peers on connection_id=" << request.connection_id;
      return false;
    }
  }
  // The peer is tied to the loop this call runs on, and LoopFor later hands out that loop for its
  // transfers.
  std::shared_ptr<UdpConnectionInfo> peer =
      MakePeer(request.connection_id, request.stream_id, request.first, request.third,
               base::MessageLoop::current());
  if (!peer) return false;
  Peers removed;
  {
    oxa::NamedAutoLock guard(peer_lock_, __func__, __FILE__);
    AddConnInfoLocked(peer, &removed);
  }
  // Must run before the new entry is registered below. If the old peer had the same connection and
  // stream id, a later removal would take the new entry out of the manager's map.
  FinishRemoval(removed);
  manager->AddConnectionSocketInfoMap(fd_, request.connection_id, request.stream_id);
  // The first peer sets the loop of the socket; later peers, perhaps on other loops, leave it as
  // it is.
  if (runtime_thread_ == nullptr) runtime_thread_ = base::MessageLoop::current();
  SocketEvtNotify(kSocketEvtWritable, 1, request.first);
  return true;
}

// Files a peer under both keys after clearing either one. Two deletions are needed because the old
// entries may be different peers: with A on stream 4 and B on stream 8, adding A on stream 8
// removes both and leaves one. If both keys lead to the same peer, the second deletion finds
// nothing, so |removed| does not list it twice.
void TolmDatagramSocket::AddConnInfoLocked(const std::shared_ptr<UdpConnectionInfo>& peer,
                                           Peers* removed) {
  SOCKET_LOG_DEBUG(fd_, DGRAM_METHOD("AddConnInfo")) << "start, info: " << peer->ToString();
  DeleteConnInfoByAddrLocked(peer->remote_addr(), removed);
  DeleteConnInfoByStreamIdLocked(peer->key(), removed);
  udp_remote_stream_map_[peer->remote_addr().ToString()] = peer;
  udp_stream_remote_map_[peer->key()] = peer;
  SOCKET_LOG_INFO(fd_, DGRAM_METHOD("AddConnInfo")) << "end, info: " << peer->ToString();
}

// Takes the peer at |address| out of all the tables and appends it to |removed|, which the caller
// must pass to FinishRemoval after releasing the lock. An unknown address is no error.
void TolmDatagramSocket::DeleteConnInfoByAddrLocked(const IPEndPoint& address, Peers* removed) {
  auto it = udp_remote_stream_map_.find(address.ToString());
  if (it == udp_remote_stream_map_.end()) {
    SOCKET_LOG_DEBUG(fd_, DGRAM_METHOD("DeleteConnInfoByAddr"))
        << "warning, no conn_info for remote_addr=" << address.ToString();
    return;
  }
  // This copy keeps the peer alive while its map entries are erased, as its key is still needed
  // for the other tables.
  std::shared_ptr<UdpConnectionInfo> peer = it->second;
  auto by_key = udp_stream_remote_map_.find(peer->key());
  // Both maps must hold the same peer objects. A mismatch means the tables have drifted apart, and
  // the process ends here rather than go on with half a removal.
  CHECK(by_key != udp_stream_remote_map_.end() && by_key->second == peer)
      << "failed: conn_info1=" << peer->ToString();
  DeletePendingPacketLocked(peer->key());
  udp_blocking_list_map_.erase(peer->key());
  udp_stream_remote_map_.erase(by_key);
  udp_remote_stream_map_.erase(it);
  removed->push_back(peer);
}

// The counterpart of the removal by address: it starts from the stream key and reaches the address
// map through the peer. Both functions must clear the same four tables, so a new table has to be
// handled in each.
void TolmDatagramSocket::DeleteConnInfoByStreamIdLocked(const SocketStreamKey& key, Peers* removed) {
  auto it = udp_stream_remote_map_.find(key);
  if (it == udp_stream_remote_map_.end()) {
    SOCKET_LOG_DEBUG(fd_, DGRAM_METHOD("DeleteConnInfoByStreamId"))
        << "warning: no conn_info,  socket_info=" << Tuple(key.connection_id, key.stream_id);
    return;
  }
  std::shared_ptr<UdpConnectionInfo> peer = it->second;
  auto by_addr = udp_remote_stream_map_.find(peer->remote_addr().ToString());
  CHECK(by_addr != udp_remote_stream_map_.end() && by_addr->second == peer)
      << "conn_info1=" << peer->ToString();
  udp_remote_stream_map_.erase(by_addr);
  DeletePendingPacketLocked(key);
  udp_blocking_list_map_.erase(key);
  udp_stream_remote_map_.erase(it);
  removed->push_back(peer);
}

// Second half of a removal, run without peer_lock_ because it calls the driver and the manager. A
// stream not yet closed is closed before it is deleted; the status of the peer tells which case
// applies. Without a driver or manager the matching step is skipped.
void TolmDatagramSocket::FinishRemoval(const Peers& removed) {
  std::shared_ptr<TolmSocketManager> manager = manager_.lock();
  for (const std::shared_ptr<UdpConnectionInfo>& peer : removed) {
    if (RylL2StreamDriverIf* driver = peer->GetSocketDriver()) {
      if (peer->status() != kSocketCloseWaiting) {
        SOCKET_LOG_INFO(fd_, DGRAM_METHOD("FinishRemoval"))
            << "stream is not in SOCKET_CLOSE_WAITING state, close it, conn_info2="
            << peer->ToString();
        driver->CloseStream(peer->stream_id());
      }
      driver->DeleteClosedStream(peer->stream_id());
    }
    if (manager) manager->RemoveConnectionSocketInfoMap(fd_, peer->connection_id(), peer->stream_id());
    SOCKET_LOG_INFO(fd_, DGRAM_METHOD("FinishRemoval"))
        << "delete conn_info successfully, remote_addr=" << peer->remote_addr().ToString()
        << ", socket_info=" << Tuple(peer->connection_id(), peer->stream_id());
  }
}

// Removes each entry with this key, not just the first. A leftover would let LoopFor choose the
// loop of a peer that is no longer filed.
void TolmDatagramSocket::DeletePendingPacketLocked(const SocketStreamKey& key) {
  std::erase_if(udp_data_stream_id_list_,
                [&](const std::shared_ptr<UdpConnectionInfo>& peer) { return peer->key() == key; });
}

void TolmDatagramSocket::ClearBlockingListLocked() {
  SOCKET_LOG_INFO(fd_, DGRAM_METHOD("ClearBlockingList"))
      << "udp_blocking_list_map_.size()=" << udp_blocking_list_map_.size();
  udp_blocking_list_map_.clear();
}

// Closes the stream of one peer and tells the watchers, but leaves the peer in both maps and in
// the pending list. Unknown ids and repeated calls return early, so the stream is closed and the
// closed event raised once per peer.
void TolmDatagramSocket::SetStreamCloseState(uint64_t connection_id, uint32_t stream_id) {
  static constexpr const char* kMethod = DGRAM_METHOD("SetStreamCloseState");
  SOCKET_LOG_INFO(fd_, kMethod) << "connection_id=" << connection_id << ", stream_id=" << stream_id;
  {
    oxa::NamedAutoLock guard(peer_lock_, __func__, __FILE__);
    // Done before the lookup, so the blocking entry goes even if no peer is filed under these ids.
    udp_blocking_list_map_.erase({connection_id, stream_id});
  }
  std::shared_ptr<UdpConnectionInfo> peer = GetConnInfoByStreamId(connection_id, stream_id);
  if (!peer) {
    SOCKET_LOG_INFO(fd_, kMethod) << "Not find (connection_id+stream_id)=(" << connection_id << "+"
                                  << stream_id << ")in udp_stream_remote_map_";
    return;
  }
  if (peer->status() == kSocketCloseWaiting) {
    SOCKET_LOG_INFO(fd_, kMethod) << ", already in SOCKET_CLOSE_WAITING state, return, connection_id="
                                  << connection_id << ", stream_id=" << stream_id;
    return;
  }
  // Set before the driver is called: should CloseStream lead back here for the same stream, the
  // test above ends that call at once.
  peer->set_status(kSocketCloseWaiting);
  peer->ReleaseInnerFd();
  if (RylL2StreamDriverIf* driver = peer->GetSocketDriver()) {
    SOCKET_LOG_INFO(fd_, kMethod) << "close stream,  connection_id=" << connection_id
                                  << ", stream_id=" << stream_id;
    driver->CloseStream(stream_id);
  }
  if (!peer->recv_ring().empty()) {
    SOCKET_LOG_ERROR(fd_, kMethod)
        << "socket receive buffer is not empty, will drop the unreceived data. used_recv_buffer_size_="
        << peer->used_recv_buffer_size().load()
        << ", udp_recv_ring_buffer_->count=" << peer->recv_ring().size();
  }
  SOCKET_LOG_INFO(fd_, kMethod) << "notify UDP stream close, remote_addr="
                                << peer->remote_addr().ToString() << ", connection_id="
                                << connection_id << ", stream_id=" << stream_id;
  SocketEvtNotify(kSocketEvtClosed, 1, peer->remote_addr());
  // The list is searched under the lock, but the event is raised after it is released. A peer
  // still listed has its readable state raised again after the closed event, so a reader still
  // comes for the entry.
  bool pending = false;
  {
    oxa::NamedAutoLock guard(peer_lock_, __func__, __FILE__);
    for (const auto& entry : udp_data_stream_id_list_) pending = pending || entry == peer;
  }
  if (pending) SocketEvtNotify(kSocketEvtReadable, 1, peer->remote_addr());
}

}  // namespace net
