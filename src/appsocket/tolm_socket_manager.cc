/*
 * Routes connect requests, data and stream events of many connections to the application sockets
 * that own the streams. A connect request is stored by connection and stream id; a stream request
 * queues a socket on its listener, a datagram request becomes a peer of the bound socket once data
 * arrives, and an owned stream is found through connection_map_. The maps hold descriptors, not
 * sockets, so each lookup goes through the agent's table and has to cope with a descriptor that is
 * gone or reused. Ports, sockets and requests each have their own lock, and calls into drivers are
 * made with none of them held.
 */
#include "appsocket/tolm_socket_manager.h"

#include "quic/session/ryl_quic_data_stream.h"
#include "tolm/connect_info_helper.h"
#include "tolm/tolm_socket_node.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <utility>

#include "transport/socket_log.h"
#include "appsocket/ryl_l2_stream_driver_adapter.h"
#include "appsocket/tolm_base_socket.h"
#include "appsocket/tolm_datagram_socket.h"
#include "appsocket/tolm_socket_agent.h"
#include "appsocket/tolm_stream_socket.h"
#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/message_loop.h"
#include "base/sync_waiter.h"
#include "engine/registered_parameters.h"
#include "quic/core/ip_address_number.h"
#include "tolm/tolm_socket_base.h"
#include "tolm/tolm_socket_node.h"

namespace net {

namespace {

// The three manager locks share this level, and no method here takes one of them while it holds
// another. Keep it so: work that needs two maps copies what it wants from the first and then locks
// the second.
constexpr int32_t kManagerLockLevel = 5;
#define MANAGER_METHOD(name) "TolmSocketManager::" name

// The host id an IPv4 address stands for, as the agent reads a bind address.
bool HostIdOf(const IPEndPoint& address, uint32_t* host_id) {
  const IPAddressNumber& bytes = address.address();
  if (bytes.size() != 4) return false;
  *host_id = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
             uint32_t{bytes[3]};
  return true;
}

// A connection's device: the upper 32 bits with the slave bits 28 to 30
// cleared.
uint32_t DeviceHostIdOf(uint64_t connection_id) {
  // For connection id 0x3A00000500000001 the upper half is 0x3A000005, and clearing bits 28 to 30
  // leaves 0x0A000005, so connections that differ only in the slave bits count as the same device.
  return static_cast<uint32_t>(connection_id >> 32) & ~(uint32_t{0x7} << 28);
}

std::string PairText(const IPEndPoint& address) {
  // An address without bytes, such as an unset third address of a request, gets a fixed text so
  // that log lines keep their shape.
  if (address.address().empty()) return "0.0.0.0:0";
  return address.ToStringWithoutPort() + ":" + std::to_string(address.port());
}

}  // namespace

// For log lines only. Whatever is not the stream protocol prints as "udp", including an unknown
// protocol value that is about to be refused.
std::string SocketConnectRequest::ToString() const {
  return std::string(protocol == kConnectProtocolStream ? "tcp" : "udp") + ", " +
         std::to_string(connection_id) + ", " + std::to_string(stream_id) + ", " +
         PairText(first) + ", " + PairText(second) + ", " + PairText(third);
}

std::shared_ptr<TolmSocketManager> TolmSocketManager::Create(const std::string& name,
                                                             tolmSocketBase* base,
                                                             RylL2ConnectionLookupIf* lookup,
                                                             TolmSocketAgent* agent) {
  // The scheduler needs a weak pointer to the manager, and one can be made only once a shared
  // pointer owns the object. That is why the scheduler is built here and not in the constructor,
  // and why managers have to come from Create.
  std::shared_ptr<TolmSocketManager> manager(new TolmSocketManager(name, base, lookup, agent));
  // The scheduler's posted drains hold the manager weakly.
  manager->scheduler_ = std::make_unique<TolmSocketBufferScheduler>(
      std::weak_ptr<void>(std::static_pointer_cast<void>(manager)), manager.get());
  return manager;
}

// Without a lookup from the caller the manager builds its own over the node base and points
// lookup_ at it; a lookup passed in is not owned and has to outlive the manager. Members are
// initialized in the order the class declares them, so own_lookup_ must stay declared before
// lookup_, and agent_ before select_helper_.
TolmSocketManager::TolmSocketManager(const std::string& name, tolmSocketBase* base,
                                     RylL2ConnectionLookupIf* lookup, TolmSocketAgent* agent)
    : port_name_(name),
      node_base_(base),
      own_lookup_(lookup == nullptr ? std::make_unique<NodeBaseConnectionLookup>(base) : nullptr),
      lookup_(lookup != nullptr ? lookup : own_lookup_.get()),
      agent_(agent != nullptr ? agent : TolmSocketAgent::GetInstance()),
      socket_table_lock_("socket_table", kManagerLockLevel),
      connection_request_lock_("connection_request", kManagerLockLevel),
      port_lock_("socket_port", kManagerLockLevel),
      select_helper_(agent_) {}

TolmSocketManager::~TolmSocketManager() {
  // Every socket the manager knows outlives it in the agent's table: each
  // is detached so that it reaches no node, driver, scheduler or pool again.
  // Never waits on a loop: the last reference may drop on one.
  std::vector<int> fds;
  {
    oxa::NamedAutoLock guard(port_lock_, __func__, __FILE__);
    for (const auto& [port, fd] : host_port_infor_map_) fds.push_back(fd);
  }
  {
    oxa::NamedAutoLock guard(socket_table_lock_, __func__, __FILE__);
    for (const auto& [key, fd] : connection_map_) fds.push_back(fd);
    for (const auto& [port, fd] : listen_map_) fds.push_back(fd);
  }
  std::vector<std::shared_ptr<TolmBaseSocket>> detached;
  std::vector<std::shared_ptr<TolmBaseSocket>> queued;
  for (int fd : fds) {
    std::shared_ptr<TolmBaseSocket> socket =
        std::dynamic_pointer_cast<TolmBaseSocket>(agent_->GetSocketObj(fd));
    // One socket can turn up several times: a listener with descriptor 7 on port 80 is in both
    // host_port_infor_map_ and listen_map_, and a datagram socket has one connection entry per
    // peer stream. Each is detached once.
    if (!socket || std::find(detached.begin(), detached.end(), socket) != detached.end()) continue;
    detached.push_back(socket);
    // Nobody can accept what a detached listener queued: those sockets
    // leave the agent's table and give their descriptors back.
    for (std::shared_ptr<TolmBaseSocket>& pending : socket->TakeAcceptQueue())
      queued.push_back(std::move(pending));
  }
  for (const std::shared_ptr<TolmBaseSocket>& socket : detached) {
    SOCKET_LOG_ERROR(socket->GetFd(), MANAGER_METHOD("~TolmSocketManager"))
        << "clear socket recoreds for tolm_socket_manager_ and tolm_socket_node_";
    socket->Detach();
  }
  for (const std::shared_ptr<TolmBaseSocket>& socket : queued) {
    socket->Detach();
    agent_->RemoveSocketObj(socket->GetFd());
  }
}

// Sockets receive a copy of this address when they are created or attached. A change here does not
// reach existing sockets until AttachSocket runs for them again, as it does in Bind.
void TolmSocketManager::SetHostIp(const IPEndPoint& address) {
  oxa::NamedAutoLock guard(port_lock_, __func__, __FILE__);
  host_ip_ = address;
  host_ip_set_ = true;
}

// Returns the same driver as GetStreamDriver, seen through the narrower socket driver interface.
RylL2SocketDriverIf* TolmSocketManager::GetSocketDriver(uint64_t connection_id) {
  return lookup_->GetStreamDriver(connection_id);
}

RylL2StreamDriverIf* TolmSocketManager::GetStreamDriver(uint64_t connection_id) {
  return lookup_->GetStreamDriver(connection_id);
}

uint64_t TolmSocketManager::GetConnectionBySelfAddr(const IPEndPoint& address) {
  return lookup_->GetConnectionBySelfAddr(address);
}

base::MessageLoop* TolmSocketManager::GetConnectionLoopOf(uint64_t connection_id) {
  return lookup_->GetConnectionLoop(connection_id);
}

// Returns a descriptor that is already entered in the agent's table, or -1 with errno set. The
// descriptor is drawn first because the socket must know its number before it can be added to the
// table.
int TolmSocketManager::CreateSocket(int domain, int type, int protocol) {
  const int fd = agent_->AllocateSocketFd();
  if (fd < 0) {
    SOCKET_LOG_ERROR(0, MANAGER_METHOD("CreateSocket")) << "failed to allocated fd, global_fd=" << -1;
    errno = EMFILE;
    return -1;
  }
  std::shared_ptr<TolmBaseSocket> socket = InnerCreateSocket(fd, domain, type, protocol);
  if (!socket || agent_->AddSocketObj(socket) != 0) {
    // The socket never reached the table, so no later removal would give the descriptor back; it
    // returns to the pool here. The errno from InnerCreateSocket is kept, and EINVAL fills in only
    // where errno is still 0.
    agent_->ReleaseSockectFd(fd);
    if (errno == 0) errno = EINVAL;
    return -1;
  }
  return fd;
}

// Works on a descriptor the caller has already reserved and does not enter the socket in the
// agent's table; both the registration and the return of the descriptor on failure are left to the
// caller. An unknown type gives null with errno EINVAL.
std::shared_ptr<TolmBaseSocket> TolmSocketManager::CreateSocket(int fd, int domain, int type,
                                                                int protocol) {
  std::shared_ptr<TolmBaseSocket> socket = InnerCreateSocket(fd, domain, type, protocol);
  SOCKET_LOG_DEBUG(fd, MANAGER_METHOD("CreateSocket"))
      << "port_name_=" << port_name_ << " and return fd=" << fd;
  return socket;
}

// Shared by both CreateSocket forms and CloneSocket. The new socket gets its descriptor, the
// current host address and the created status, but no port: that comes with Bind. shared_from_this
// requires that the manager is already owned by a shared pointer.
std::shared_ptr<TolmBaseSocket> TolmSocketManager::InnerCreateSocket(int fd, int domain, int type,
                                                                     int protocol) {
  std::shared_ptr<TolmBaseSocket> socket;
  if (type == kTolmStreamType) {
    socket = std::make_shared<TolmStreamSocket>(shared_from_this(), domain, type, protocol);
  } else if (type == kTolmDatagramType) {
    socket = std::make_shared<TolmDatagramSocket>(shared_from_this(), domain, type, protocol);
  } else {
    SOCKET_LOG_ERROR(fd, MANAGER_METHOD("innerCreateSocket")) << "socket type " << type
                                                              << " not available";
    errno = EINVAL;
    return nullptr;
  }
  socket->SetFd(fd);
  SOCKET_LOG_DEBUG(fd, MANAGER_METHOD("innerCreateSocket")) << "new socket obj: " << socket.get();
  {
    // The address and its flag are read together under the lock, so a concurrent SetHostIp cannot
    // hand the socket one without the other.
    oxa::NamedAutoLock guard(port_lock_, __func__, __FILE__);
    socket->SetHostIp(host_ip_, host_ip_set_);
  }
  socket->set_status(kSocketCreated);
  return socket;
}

// Makes the socket for an incoming stream, with a descriptor of its own and the listener's domain
// and options. It is not bound, so it takes no entry in host_port_infor_map_, and it stays in the
// created status, which makes handleDataInWithSocket hold back its data. Null when no descriptor
// is left or the socket cannot be registered.
std::shared_ptr<TolmStreamSocket> TolmSocketManager::CloneSocket(const TolmBaseSocket& listener) {
  const int fd = agent_->AllocateSocketFd();
  if (fd < 0) {
    SOCKET_LOG_DEBUG(0, MANAGER_METHOD("CloneSocket")) << "failed to allocate fd, global_fd=" << -1;
    return nullptr;
  }
  // The static cast is sound because the type passed is kTolmStreamType, for which
  // InnerCreateSocket builds a TolmStreamSocket; a null result stays null through the cast.
  std::shared_ptr<TolmStreamSocket> socket = std::static_pointer_cast<TolmStreamSocket>(
      InnerCreateSocket(fd, listener.domain, kTolmStreamType, 0));
  if (!socket || agent_->AddSocketObj(socket) != 0) {
    agent_->ReleaseSockectFd(fd);
    return nullptr;
  }
  socket->AddSocketOpt(listener.GetSocketOpt());
  SOCKET_LOG_DEBUG(fd, MANAGER_METHOD("CloneSocket")) << "port_name_=" << port_name_;
  return socket;
}

// Makes this manager the owner of a socket that may have been created without one, as
// CreateTolmSocket does. The status goes back to created, and the loop is whichever
// SocketIFUPNotify stored last.
void TolmSocketManager::AttachSocket(const std::shared_ptr<TolmBaseSocket>& socket) {
  socket->SetSocketManager(shared_from_this());
  {
    oxa::NamedAutoLock guard(port_lock_, __func__, __FILE__);
    socket->SetHostIp(host_ip_, host_ip_set_);
  }
  socket->set_status(kSocketCreated);
  socket->SetMessageLoop(runtime_thread_.load());
}

// The caller must hold port_lock_ and enter the port in the map before letting go, or two binds
// could be given the same port. The search continues from the port tried last, so a port just
// released comes round again only after the others have been tried.
bool TolmSocketManager::GetFreeLocalPortLocked(uint16_t* port) {
  // One full lap of the 65535 non-zero ports; 0 is never handed out.
  for (int tried = 0; tried < 65535; ++tried) {
    ++last_port_;
    // Stepping past 65535 wraps to 0, which is turned into 1. With last_port_ at 65534 and port
    // 65535 taken, the search goes on with port 1.
    if (last_port_ == 0) last_port_ = 1;
    if (host_port_infor_map_.count(last_port_) == 0) {
      *port = last_port_;
      SOCKET_LOG_DEBUG(0, MANAGER_METHOD("GetFreeLocalPort")) << "for tcp:  return port:" << *port;
      return true;
    }
  }
  return false;
}

// Attaches the socket to this manager, reserves a port and records the local address. Stream and
// datagram sockets share one port map, so a port held by either kind is refused to both. Each
// failure gives -1 with the reason stored in the socket or, where there is no socket, in errno.
int TolmSocketManager::Bind(const std::shared_ptr<TolmSocketInfo>& info,
                            const struct sockaddr* address, int length) {
  static constexpr const char* kMethod = MANAGER_METHOD("Bind");
  // The agent's table also holds entries that are not application sockets, such as the placeholder
  // of an epoll instance. The cast gives null for those, and for a null argument.
  std::shared_ptr<TolmBaseSocket> socket = std::dynamic_pointer_cast<TolmBaseSocket>(info);
  if (!socket) {
    SOCKET_LOG_ERROR(0, kMethod) << "not an application socket";
    errno = ENOTSOCK;
    return -1;
  }
  const int fd = socket->GetFd();
  SOCKET_LOG_DEBUG(fd, kMethod) << "runtime_thread_=" << runtime_thread_.load();
  AttachSocket(socket);
  if (socket->bound()) {
    socket->SetSocketError(EINVAL);
    SOCKET_LOG_ERROR(fd, kMethod) << "ERROR, local address is already bound,  local_addr="
                                  << socket->self().ToString();
    return -1;
  }
  IPEndPoint endpoint;
  if (address == nullptr || length <= 0 ||
      !endpoint.FromSockAddr(address, static_cast<socklen_t>(length))) {
    SOCKET_LOG_ERROR(fd, kMethod) << "address error";
    socket->SetSocketError(EINVAL);
    return -1;
  }
  uint16_t port = endpoint.port();
  {
    oxa::NamedAutoLock guard(port_lock_, __func__, __FILE__);
    // The check, the choice of a free port and the insertion below share one lock scope, so two
    // threads cannot both win a port. Port 0 asks for any: with last_port_ at 4000 and 4001 taken,
    // the socket gets 4002.
    if (port != 0 && host_port_infor_map_.count(port) != 0) {
      SOCKET_LOG_INFO(fd, kMethod) << "port " << port << " has allocated ,check REUSE setting";
      socket->SetSocketError(EADDRINUSE);
      return -1;
    }
    if (port == 0 && !GetFreeLocalPortLocked(&port)) {
      SOCKET_LOG_ERROR(fd, kMethod) << "no free local port";
      socket->SetSocketError(EADDRINUSE);
      return -1;
    }
    SOCKET_LOG_DEBUG(fd, kMethod) << "add fd to host_port_infor_map_, port=" << port << ", fd=" << fd;
    host_port_infor_map_[port] = fd;
  }
  // The address is recorded with the port actually reserved, so a socket bound to port 0 reports
  // the chosen number, and RemoveSocket can later find the map entry by it.
  socket->SetSelf(IPEndPoint(endpoint.address(), port));
  SOCKET_LOG_DEBUG(fd, kMethod) << "on local addr: " << socket->self().ToString();
  return 0;
}

// Writes the entry without looking for an earlier holder. A later Bind to this port then fails
// with EADDRINUSE, and the search for a free port skips it.
void TolmSocketManager::ReservePortForTesting(uint16_t port, int fd) {
  oxa::NamedAutoLock guard(port_lock_, __func__, __FILE__);
  host_port_infor_map_[port] = fd;
}

// Lets CheckInComingListenStream find the listener by port. An entry already there for the port is
// replaced.
void TolmSocketManager::AddListenSocketMap(uint16_t port, int fd) {
  oxa::NamedAutoLock guard(socket_table_lock_, __func__, __FILE__);
  listen_map_[port] = fd;
}

void TolmSocketManager::RemoveListenSocket(uint16_t port, int fd) {
  oxa::NamedAutoLock guard(socket_table_lock_, __func__, __FILE__);
  auto it = listen_map_.find(port);
  // The entry goes only if it still names this descriptor, so a late close of an old listener
  // cannot remove the one that has taken over its port.
  if (it != listen_map_.end() && it->second == fd) listen_map_.erase(it);
}

// Makes the descriptor the stream's owner, which ends the life of the connect request: from here
// on onDataIn takes the path with a socket.
void TolmSocketManager::AddConnectionSocketInfoMap(int fd, uint64_t connection_id,
                                                   uint32_t stream_id) {
  {
    oxa::NamedAutoLock guard(socket_table_lock_, __func__, __FILE__);
    connection_map_[{connection_id, stream_id}] = fd;
  }
  // Dropped only after the owner is entered. The other way round, data arriving in between would
  // find neither owner nor request, and its notice would be lost. The two locks are taken one
  // after the other, not nested.
  RemoveSocketConnectionCtrlInfor(connection_id, stream_id);
}

// Enters a connected socket under the ids the socket itself carries. Unlike
// AddConnectionSocketInfoMap it touches no stored request. The result is 0 even when the
// descriptor names no socket, so it does not tell the caller whether an entry was made.
int TolmSocketManager::OnSocketConnect(int fd) {
  static constexpr const char* kMethod = MANAGER_METHOD("OnSocketConnect");
  oxa::NamedAutoLock guard(socket_table_lock_, __func__, __FILE__);
  std::shared_ptr<TolmBaseSocket> socket =
      std::dynamic_pointer_cast<TolmBaseSocket>(agent_->GetSocketObj(fd));
  if (!socket) {
    SOCKET_LOG_ERROR(fd, kMethod) << "socket is not available";
    return 0;
  }
  connection_map_[socket->connection_stream_key()] = fd;
  SOCKET_LOG_DEBUG(fd, kMethod) << "end successfully";
  return 0;
}

void TolmSocketManager::RemoveConnectionSocketInfoMap(int fd, uint64_t connection_id,
                                                      uint32_t stream_id) {
  static constexpr const char* kMethod = MANAGER_METHOD("RemoveConnectionSocketInfoMap");
  oxa::NamedAutoLock guard(socket_table_lock_, __func__, __FILE__);
  auto it = connection_map_.find({connection_id, stream_id});
  // The ids may by now belong to another socket, so the entry is erased only when it names the
  // caller's descriptor. Finding nothing is ordinary, which makes a second removal harmless.
  if (it != connection_map_.end() && it->second == fd) {
    connection_map_.erase(it);
    SOCKET_LOG_INFO(fd, kMethod) << "find and remove item, fd=" << fd << ", connection_id="
                                 << connection_id << ", stream_id=" << stream_id;
    return;
  }
  SOCKET_LOG_INFO(fd, kMethod) << "no connection available, do nothing, connection_id="
                               << connection_id << ", stream_id=" << stream_id;
}

void TolmSocketManager::RemoveSocketByPort(int fd, uint16_t port) {
  // The listen entry goes before the port is freed. Once host_port_infor_map_ gives the port up,
  // another Bind may take it, and no old listener should still answer for it then.
  RemoveListenSocket(port, fd);
  oxa::NamedAutoLock guard(port_lock_, __func__, __FILE__);
  auto it = host_port_infor_map_.find(port);
  if (it != host_port_infor_map_.end() && it->second == fd) host_port_infor_map_.erase(it);
}

// Clears only the manager's own maps; the agent's table entry and the descriptor are untouched.
// Both removals compare descriptors, so entries that another socket has taken over survive.
void TolmSocketManager::RemoveSocket(const std::shared_ptr<TolmSocketInfo>& info) {
  std::shared_ptr<TolmBaseSocket> socket = std::dynamic_pointer_cast<TolmBaseSocket>(info);
  if (!socket) return;
  RemoveConnectionSocketInfoMap(socket->GetFd(), socket->connection_id(), socket->quic_stream_id());
  // An accepted socket shares its listener's port but does not own it.
  if (socket->bound()) RemoveSocketByPort(socket->GetFd(), socket->self().port());
}

std::shared_ptr<TolmBaseSocket> TolmSocketManager::GetSocketInfor(int fd) {
  std::shared_ptr<TolmBaseSocket> socket =
      std::dynamic_pointer_cast<TolmBaseSocket>(agent_->GetSocketObj(fd));
  if (!socket)
    SOCKET_LOG_ERROR(fd, MANAGER_METHOD("GetSocketInfor")) << "Warning, socket is not available";
  return socket;
}

// Finds the owner in two steps: the descriptor from connection_map_, then proof that the socket
// behind it still carries the stream. If stream 5 maps to descriptor 9, and 9 has since gone to a
// socket of stream 11, the keys differ and the result is null.
std::shared_ptr<TolmBaseSocket> TolmSocketManager::GetTolmBaseSocket(uint64_t connection_id,
                                                                     uint32_t stream_id) {
  std::shared_ptr<TolmBaseSocket> socket;
  {
    oxa::NamedAutoLock guard(socket_table_lock_, __func__, __FILE__);
    auto it = connection_map_.find({connection_id, stream_id});
    if (it != connection_map_.end())
      socket = std::dynamic_pointer_cast<TolmBaseSocket>(agent_->GetSocketObj(it->second));
  }
  // A descriptor reused by another socket does not own this stream. The
  // check runs without the table lock: a datagram socket takes its own.
  if (socket) {
    const SocketStreamKey key{connection_id, stream_id};
    // A stream socket has exactly one key to compare. A datagram socket can serve many streams, so
    // it is asked whether it has a peer with these ids.
    if (socket->IsStreamSocket() ? socket->connection_stream_key() == key
                                 : static_cast<TolmDatagramSocket*>(socket.get())
                                           ->GetConnInfoByStreamId(connection_id, stream_id) != nullptr)
      return socket;
  }
  SOCKET_LOG_INFO(0, MANAGER_METHOD("GetTolmBaseSocket"))
      << "not found streamID " << stream_id << " on connection " << connection_id;
  return nullptr;
}

std::shared_ptr<TolmBaseSocket> TolmSocketManager::GetSocketInforByPort(uint16_t port) {
  // 0 can stand for "no entry" because descriptor 0 is never handed out by the pool. The agent is
  // asked only after port_lock_ is released.
  int fd = 0;
  {
    oxa::NamedAutoLock guard(port_lock_, __func__, __FILE__);
    auto it = host_port_infor_map_.find(port);
    if (it != host_port_infor_map_.end()) fd = it->second;
  }
  std::shared_ptr<TolmBaseSocket> socket =
      fd != 0 ? std::dynamic_pointer_cast<TolmBaseSocket>(agent_->GetSocketObj(fd)) : nullptr;
  if (!socket)
    SOCKET_LOG_ERROR(0, MANAGER_METHOD("GetSocketInforByPort")) << "no socket available port=" << port;
  return socket;
}

// Returns the listener for the request's destination port, or null when nobody listens there. The
// result is a shared pointer, so the listener stays alive while the caller queues on it, even if
// it is closed meanwhile.
std::shared_ptr<TolmStreamSocket> TolmSocketManager::CheckInComingListenStream(
    const SocketConnectRequest& request) {
  static constexpr const char* kMethod = MANAGER_METHOD("CheckInComingListenStream");
  const uint16_t port = request.second.port();
  std::shared_ptr<TolmStreamSocket> listener;
  {
    oxa::NamedAutoLock guard(socket_table_lock_, __func__, __FILE__);
    auto it = listen_map_.find(port);
    if (it != listen_map_.end()) {
      std::shared_ptr<TolmBaseSocket> socket =
          std::dynamic_pointer_cast<TolmBaseSocket>(agent_->GetSocketObj(it->second));
      // An entry in the map is not enough: the descriptor may now name a datagram socket, or a
      // stream socket in some other status, and neither can queue an incoming stream.
      if (socket && socket->IsStreamSocket() && socket->status() == kSocketListening)
        listener = std::static_pointer_cast<TolmStreamSocket>(socket);
    }
  }
  if (!listener) {
    SOCKET_LOG_ERROR(0, kMethod) << "return false for streamID " << request.stream_id
                                 << ", target_port=" << port;
    return nullptr;
  }
  SOCKET_LOG_DEBUG(0, kMethod) << "return true for streamID " << request.stream_id;
  return listener;
}

int TolmSocketManager::DoSelect(TolmSelectRequest* request) {
  return select_helper_.DoSelect(request);
}

// Runs on the loop a task was posted to, when the manager or the socket may already be gone; the
// task is then skipped. The task gets a shared pointer, so the socket cannot be freed while it
// runs.
void TolmSocketManager::RunIfSocketExists(const std::weak_ptr<TolmSocketManager>& weak, int fd,
                                          const SocketTask& task, oxa::SyncWaiter* waiter) {
  if (std::shared_ptr<TolmSocketManager> manager = weak.lock()) {
    std::shared_ptr<TolmBaseSocket> socket =
        std::dynamic_pointer_cast<TolmBaseSocket>(manager->agent_->GetSocketObj(fd));
    // Descriptors are reused, so the socket found may belong to another manager; the task must not
    // run on that one.
    if (socket && socket->manager() == manager) task(socket);
  }
  // Released on each path, also when the task was skipped, or the thread blocked on the waiter
  // would never wake. It comes after the task and after the manager reference above is dropped.
  if (waiter != nullptr) waiter->Release();
}

// The posted closure carries a weak manager and a descriptor, so a pending task keeps neither
// manager nor socket alive. The waiter travels as a plain pointer and has to stay valid until it
// is released.
bool TolmSocketManager::PostIfSocketExists(base::MessageLoop* loop,
                                           std::weak_ptr<TolmSocketManager> manager, int fd,
                                           SocketTask task, oxa::SyncWaiter* waiter,
                                           const char* name) {
  if (loop == nullptr) {
    SOCKET_LOG_ERROR(fd, name) << "no loop to post to";
    // No task will run to release the waiter, so it is done here before reporting failure.
    if (waiter != nullptr) waiter->Release();
    return false;
  }
  return loop->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION(name),
                        base::BindOnce(
                            [](std::weak_ptr<TolmSocketManager> weak, int fd, SocketTask task,
                               oxa::SyncWaiter* waiter) {
                              RunIfSocketExists(weak, fd, task, waiter);
                            },
                            std::move(manager), fd, std::move(task), waiter));
}

bool TolmSocketManager::SourceMatchesConnection(const SocketConnectRequest& request) const {
  // On an application server each connection's far end is one device,
  // whose sockets are bound to its own host id.
  if (!is_app_server()) return true;
  uint32_t host_id = 0;
  return HostIdOf(request.first, &host_id) && host_id == DeviceHostIdOf(request.connection_id);
}

void TolmSocketManager::RefuseRequest(const SocketConnectRequest& request, const char* why) {
  SOCKET_LOG_ERROR(0, MANAGER_METHOD("RefuseRequest"))
      << why << ", info: (" << request.ToString() << ")";
  // The request goes first, so a close notice for this stream finds nothing left in
  // DeleteUnacceptedSocket, and later data cannot start the same refusal again.
  RemoveSocketConnectionCtrlInfor(request.connection_id, request.stream_id);
  RylL2StreamDriverIf* driver = GetStreamDriver(request.connection_id);
  if (driver == nullptr) return;
  // A stream that has carried no frame yet exists only in the request, and
  // closing nothing would tell the connecting side nothing: it is opened
  // as the peer's, so that its close resets it at the peer (whose socket
  // then ends) and the session counts the id as closed.
  if (!driver->OpenRefusedStream(request.stream_id, request.protocol)) return;
  driver->CloseStream(request.stream_id);
  // A request refused when its stream's first bytes arrive is refused
  // inside that stream's own data call, which goes on using the stream once
  // this returns: it is freed by a task of the connection's loop. Only the
  // same driver may free it (a replaced node's has another stream of the
  // id, if any; drivers are never freed while the manager lives).
  base::MessageLoop* loop = GetConnectionLoopOf(request.connection_id);
  if (loop == nullptr) {
    // Without a loop there is nowhere to defer to, so the stream is freed at once.
    driver->DeleteClosedStream(request.stream_id);
    return;
  }
  loop->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION(MANAGER_METHOD("RefuseRequest")),
                 base::BindOnce(
                     [](std::weak_ptr<TolmSocketManager> weak, RylL2StreamDriverIf* refused,
                        uint64_t connection_id, uint32_t stream_id) {
                       std::shared_ptr<TolmSocketManager> manager = weak.lock();
                       // Fetching the driver again by connection id and comparing pointers shows
                       // whether the connection still has the one that closed the stream. If it
                       // differs or is gone, nothing is freed.
                       if (manager && manager->GetStreamDriver(connection_id) == refused)
                         refused->DeleteClosedStream(stream_id);
                     },
                     weak_from_this(), driver, request.connection_id, request.stream_id));
}

// Checks a connect request, stores it, and for a stream request queues a socket right away. The
// result is true on each path, refusals included, so it says that the request was dealt with, not
// that it was accepted. The checks come before the stored state is touched, so a refused request
// does not reset the present owner of the stream.
bool TolmSocketManager::AddSocketConnectionCtrlInfor(
    const std::shared_ptr<SocketConnectRequest>& request) {
  static constexpr const char* kMethod = MANAGER_METHOD("AddSocketConnectionCtrlInfor");
  SOCKET_LOG_INFO(0, kMethod) << "info: (" << request->ToString() << ")";
  if (!SourceMatchesConnection(*request)) {
    SOCKET_LOG_ERROR(0, kMethod) << "source is not the device of connection_id="
                                 << request->connection_id;
    RefuseRequest(*request, "request refused");
    return true;
  }
  if (request->protocol != kConnectProtocolStream && request->protocol != kConnectProtocolDatagram) {
    RefuseRequest(*request, "unknown protocol");
    return true;
  }
  if (request->protocol == kConnectProtocolDatagram) {
    // Its data would hold the connection's credit with nobody to read it.
    std::shared_ptr<TolmBaseSocket> socket = GetSocketInforByPort(request->second.port());
    if (!socket || socket->IsStreamSocket()) {
      RefuseRequest(*request, "no datagram socket on the port");
      return true;
    }
  }
  // A new request for a stream that already has an owner means the old use is over. The owner is
  // reset and its entry removed; otherwise data for the new request would still be routed to the
  // old socket.
  if (std::shared_ptr<TolmBaseSocket> owner =
          GetTolmBaseSocket(request->connection_id, request->stream_id)) {
    owner->ConnectionReset(request->connection_id, request->stream_id);
    RemoveConnectionSocketInfoMap(owner->GetFd(), request->connection_id, request->stream_id);
    SOCKET_LOG_ERROR(owner->GetFd(), kMethod)
        << "remove existing connection info, info: (" << request->ToString() << ")";
  }
  size_t held = 0;
  bool is_new = false;
  {
    oxa::NamedAutoLock guard(connection_request_lock_, __func__, __FILE__);
    const SocketStreamKey key = request->key();
    is_new = connection_requests_.count(key) == 0;
    // Keys sort by connection id and then by stream id, so the two bounds enclose exactly this
    // connection's requests. The count is taken before the insertion.
    auto first = connection_requests_.lower_bound({request->connection_id, 0});
    auto end = connection_requests_.upper_bound({request->connection_id, UINT32_MAX});
    held = static_cast<size_t>(std::distance(first, end));
    // A request for a key already stored replaces it even at the limit, since the count does not
    // grow. Only a new key is turned away once held reaches kMaxConnectRequestsPerConnection.
    if (!is_new || held < kMaxConnectRequestsPerConnection) connection_requests_[key] = request;
  }
  if (is_new && held >= kMaxConnectRequestsPerConnection) {
    // Closing the stream without touching the stored ones.
    SOCKET_LOG_ERROR(0, kMethod) << "too many connect requests, info: (" << request->ToString() << ")";
    // The driver is called after connection_request_lock_ is released, so a callback from it can
    // take that lock again.
    if (RylL2StreamDriverIf* driver = GetStreamDriver(request->connection_id)) {
      driver->CloseStream(request->stream_id);
      driver->DeleteClosedStream(request->stream_id);
    }
    return true;
  }
  if (request->protocol == kConnectProtocolStream) {
    SOCKET_LOG_INFO(0, kMethod)
        << "Got TCP socket connection request, add it to accept list. info: ("
        << request->ToString() << ")";
    // A count of 0 says that no data has come yet: the listener gets its pending socket from the
    // request alone, so an application can accept before the peer sends. A datagram request just
    // stays stored until its first data arrives.
    handleDataInWithoutSocket(request->connection_id, request->stream_id, 0, request);
  }
  return true;
}

// The result points to the stored object itself, not to a copy, so a change to its queued flag is
// seen by each later lookup. Null when the stream has no request.
std::shared_ptr<SocketConnectRequest> TolmSocketManager::GetSocketConnectionCtrlInfor(
    uint64_t connection_id, uint32_t stream_id) {
  std::shared_ptr<SocketConnectRequest> request;
  {
    oxa::NamedAutoLock guard(connection_request_lock_, __func__, __FILE__);
    auto it = connection_requests_.find({connection_id, stream_id});
    if (it != connection_requests_.end()) request = it->second;
  }
  if (request) {
    SOCKET_LOG_INFO(0, MANAGER_METHOD("GetSocketConnectionCtrlInfor"))
        << "connection_id, stream_id: (" << connection_id << ", " << stream_id << ") found, info: ("
        << request->ToString() << ")";
  } else {
    SOCKET_LOG_INFO(0, MANAGER_METHOD("GetSocketConnectionCtrlInfor"))
        << "connection_id, stream_id: (" << connection_id << ", " << stream_id << ") nofound";
  }
  return request;
}

void TolmSocketManager::RemoveSocketConnectionCtrlInfor(uint64_t connection_id, uint32_t stream_id) {
  oxa::NamedAutoLock guard(connection_request_lock_, __func__, __FILE__);
  connection_requests_.erase({connection_id, stream_id});
  SOCKET_LOG_DEBUG(0, MANAGER_METHOD("RemoveSocketConnectionCtrlInfor"))
      << "connection_id, stream_id: " << connection_id << ", " << stream_id;
}

// Starts at the connection's lowest possible key and stops at the first key of another connection.
// Only requests are dropped; sockets already queued on listeners are not touched here.
void TolmSocketManager::ClearConnectionCtrlInforWithoutStream(uint64_t connection_id) {
  oxa::NamedAutoLock guard(connection_request_lock_, __func__, __FILE__);
  auto it = connection_requests_.lower_bound({connection_id, 0});
  while (it != connection_requests_.end() && it->first.connection_id == connection_id) {
    SOCKET_LOG_ERROR(0, MANAGER_METHOD("ClearConnectionCtrlInforWithoutStream"))
        << "clear connection request for info: (" << it->second->ToString() << ")";
    // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
    it = connection_requests_.erase(it);
  }
}

size_t TolmSocketManager::connect_request_count() {
  oxa::NamedAutoLock guard(connection_request_lock_, __func__, __FILE__);
  return connection_requests_.size();
}

// Removes a socket that was queued for a stream but has no owner entry yet. The stored request
// supplies the port, the port leads to the listener, and the listener drops the queued item. Once
// AddConnectionSocketInfoMap has run, the request is gone and this does nothing.
void TolmSocketManager::DeleteUnacceptedSocket(uint64_t connection_id, uint32_t stream_id) {
  std::shared_ptr<SocketConnectRequest> request =
      GetSocketConnectionCtrlInfor(connection_id, stream_id);
  if (!request) return;
  std::shared_ptr<TolmStreamSocket> listener = CheckInComingListenStream(*request);
  if (!listener) return;
  const bool removed = listener->DeletePendingListItem({connection_id, stream_id});
  RemoveSocketConnectionCtrlInfor(connection_id, stream_id);
  SOCKET_LOG_ERROR(0, MANAGER_METHOD("DeleteUnacceptedSocket"))
      << "ret=" << removed << ", connection_id=" << connection_id << ", stream_id=" << stream_id;
}

void TolmSocketManager::onDataIn(uint64_t connection_id, uint32_t stream_id, int available) {
  // The stream's owner is found by its ids, never through a pointer the
  // stream kept: that socket may have been freed since.
  std::shared_ptr<TolmBaseSocket> socket = GetTolmBaseSocket(connection_id, stream_id);
  SOCKET_LOG_DEBUG(0, MANAGER_METHOD("onDataIn"))
      << "connection_id=" << connection_id << ", stream_id=" << stream_id
      << ", availableCount=" << available;
  // Only a nonzero count is passed on. The zero count that queues a socket before any data goes
  // straight from AddSocketConnectionCtrlInfor to handleDataInWithoutSocket.
  if (available == 0) return;
  if (socket) {
    handleDataInWithSocket(socket, connection_id, stream_id, available);
  } else {
    handleDataInWithoutSocket(connection_id, stream_id, available, nullptr);
  }
}

void TolmSocketManager::handleDataInWithSocket(const std::shared_ptr<TolmBaseSocket>& socket,
                                               uint64_t connection_id, uint32_t stream_id,
                                               int available) {
  static constexpr const char* kMethod = MANAGER_METHOD("handleDataInWithSocket");
  if (!socket->IsStreamSocket()) {
    SOCKET_LOG_DEBUG(socket->GetFd(), kMethod) << "process UDP data";
    // The ids go along because one datagram socket receives from many peer streams and has to know
    // which one to read.
    static_cast<TolmDatagramSocket*>(socket.get())->OnUdpDataIn(connection_id, stream_id, available);
    return;
  }
  SOCKET_LOG_DEBUG(socket->GetFd(), kMethod) << "process TCP data";
  // Nobody has accepted this socket yet, so neither its read state nor its observers hear of the
  // data. The bytes stay in the stream and are delivered with the accept.
  if (socket->status() == kSocketCreated) {
    SOCKET_LOG_INFO(socket->GetFd(), kMethod)
        << "socket is in SOCKET_CREATED state (none-accepted), return, stream_id=" << stream_id
        << ", availableCount=" << available;
    return;
  }
  socket->UpdateSocketCanReadEvt(available);
  // Observers are told after the socket's read state has been updated. With IsFetchTcpEnabled set,
  // no readable event is raised from here.
  if (!IsFetchTcpEnabled()) socket->SocketEvtNotify(kSocketEvtReadable, 1, false);
  (void)connection_id;
}

// Serves two callers: a new stream request passes itself in with a count of 0, while onDataIn
// passes null and the stored request is looked up. A datagram request turns into a peer of the
// bound socket, a stream request into a socket queued on its listener, and one that finds neither
// is refused.
void TolmSocketManager::handleDataInWithoutSocket(uint64_t connection_id, uint32_t stream_id,
                                                  int available,
                                                  std::shared_ptr<SocketConnectRequest> request) {
  static constexpr const char* kMethod = MANAGER_METHOD("handleDataInWithoutSocket");
  SOCKET_LOG_DEBUG(0, kMethod) << "connection_id=" << connection_id << ", stream_id=" << stream_id;
  if (!request) request = GetSocketConnectionCtrlInfor(connection_id, stream_id);
  if (!request) {
    SOCKET_LOG_ERROR(0, kMethod) << "can not find connecting request on stream " << stream_id;
    return;
  }
  if (request->protocol == kConnectProtocolDatagram) {
    SOCKET_LOG_INFO(0, kMethod) << "UDP, get new UDP connection request, port="
                                << request->second.port();
    // The port was checked when the request came in, but the socket may have been closed or
    // replaced since, so it is looked up again before the cast below.
    std::shared_ptr<TolmBaseSocket> socket = GetSocketInforByPort(request->second.port());
    if (!socket || socket->IsStreamSocket()) {
      RefuseRequest(*request, "no datagram socket on the port");
      return;
    }
    auto* datagram = static_cast<TolmDatagramSocket*>(socket.get());
    // The peer has to be known to the socket before its data is announced, because OnUdpDataIn is
    // given only the ids.
    if (!datagram->AddConnectionInfoForUDP(*request)) {
      RefuseRequest(*request, "datagram peer refused");
      return;
    }
    datagram->OnUdpDataIn(connection_id, stream_id, available);
    return;
  }
  std::shared_ptr<TolmStreamSocket> listener = CheckInComingListenStream(*request);
  if (!listener) {
    // Left alone, the connecting side would send into the void for ever.
    RefuseRequest(*request, "no listen on stream,wait to do stream reset");
    return;
  }
  // One socket per request. An Accept on another thread takes the queued
  // socket off the queue before it enters it as the stream's owner: data
  // arriving in between finds neither, and must not make a second socket.
  // The accept delivers what waits in the stream.
  if (request->queued) {
    SOCKET_LOG_DEBUG(listener->GetFd(), kMethod)
        << "a socket is queued for the request, data waits for its accept, stream_id="
        << stream_id;
    return;
  }
  SOCKET_LOG_DEBUG(listener->GetFd(), kMethod) << " TCP, get new TCP connection request";
  listener->PrepareInComingStreamOnListen(*request, available);
  // Marks the request object that connection_requests_ shares. When more data comes before the
  // accept, onDataIn fetches the same object and stops at the check above instead of cloning a
  // second socket.
  request->queued = true;
}

// Looks for data already waiting in a stream and, if there is some, starts the driver's read path
// with that amount, so data that came earlier is announced without a new arrival.
void TolmSocketManager::OnSocketDataAvailable(uint64_t connection_id, uint32_t stream_id) {
  static constexpr const char* kMethod = MANAGER_METHOD("OnSocketDataAvailable");
  RylL2StreamDriverIf* driver = GetStreamDriver(connection_id);
  if (driver == nullptr) {
    SOCKET_LOG_ERROR(0, kMethod) << "node is not available, stream_id=" << stream_id;
    return;
  }
  int available = driver->GetAvailableDataCount(stream_id);
  // An empty datagram is a whole record without payload: its head counts.
  if (available <= 0 && driver->GetWholeDatagramLength(stream_id) == 0)
    available = kDatagramRecordHeader;
  // A count still at or below zero means that neither payload nor an empty datagram is waiting,
  // and the driver is left alone.
  if (available > 0) {
    SOCKET_LOG_INFO(0, kMethod) << "TolmSocketManager::OnSocketDataAvailable, stream_id="
                                << stream_id << ", availableCount=" << available;
    driver->onRead(stream_id, available);
  }
}

// Finds the stream's owner and runs the call on it. The shared pointer keeps the socket alive for
// the length of the call, and no manager lock is held, so the socket may call back into the
// manager. The result tells whether there was an owner; callers use false to look among the
// sockets not yet accepted.
template <typename Call>
bool TolmSocketManager::ForwardToOwner(uint64_t connection_id, uint32_t stream_id,
                                       const char* method, Call call, bool error_when_missing) {
  std::shared_ptr<TolmBaseSocket> socket = GetTolmBaseSocket(connection_id, stream_id);
  if (!socket) {
    if (error_when_missing) {
      SOCKET_LOG_ERROR(0, method) << "no related socket, do nothing, connection_id="
                                  << connection_id << ", stream_id=" << stream_id;
    } else {
      SOCKET_LOG_INFO(0, method) << "no related socket, do nothing, connection_id="
                                 << connection_id << ", stream_id=" << stream_id;
    }
    return false;
  }
  SOCKET_LOG_DEBUG(socket->GetFd(), method)
      << "connection_id=" << connection_id << ", stream_id=" << stream_id;
  call(*socket);
  return true;
}

void TolmSocketManager::BlockSocketWrite(uint64_t connection_id, uint32_t stream_id) {
  ForwardToOwner(connection_id, stream_id, MANAGER_METHOD("BlockSocketWrite"),
                 [&](TolmBaseSocket& s) { s.BlockSocketWrite(connection_id, stream_id); });
}

void TolmSocketManager::ConnectionReset(uint64_t connection_id, uint32_t stream_id) {
  const bool found = ForwardToOwner(connection_id, stream_id, MANAGER_METHOD("ConnectionReset"),
                                    [&](TolmBaseSocket& s) {
                                      s.ConnectionReset(connection_id, stream_id);
                                      // The entry is removed after the socket has handled the
                                      // reset, so the stream can still be resolved to its owner
                                      // during that call. From then on events for these ids find
                                      // no owner.
                                      RemoveConnectionSocketInfoMap(s.GetFd(), connection_id,
                                                                    stream_id);
                                    });
  // A stream without an owner may still have a socket waiting in a listener's queue; it is taken
  // out so that nobody accepts a dead stream.
  if (!found) DeleteUnacceptedSocket(connection_id, stream_id);
}

// Unlike a reset, this leaves the owner's entry in connection_map_. A stream without an owner is
// logged only as information, and its queued socket, if any, is dropped.
void TolmSocketManager::OnClosedStream(uint64_t connection_id, uint32_t stream_id) {
  const bool found = ForwardToOwner(
      connection_id, stream_id, MANAGER_METHOD("OnClosedStream"),
      [&](TolmBaseSocket& s) { s.OnClosedStream(connection_id, stream_id); }, false);
  if (!found) DeleteUnacceptedSocket(connection_id, stream_id);
}

void TolmSocketManager::OnConnectionTimeoutNotify(uint64_t connection_id, uint32_t stream_id) {
  ForwardToOwner(connection_id, stream_id, MANAGER_METHOD("OnConnectionTimeoutNotify"),
                 [&](TolmBaseSocket& s) { s.OnConnectionTimeoutNotify(connection_id, stream_id); });
}

void TolmSocketManager::SocketBufferSendDone(uint64_t connection_id, uint32_t stream_id) {
  ForwardToOwner(connection_id, stream_id, MANAGER_METHOD("SocketBufferSendDone"),
                 [&](TolmBaseSocket& s) { s.SocketBufferSendDone(connection_id, stream_id); });
}

// Tells the right socket that it can write again. With descriptor 0 the owner is found by the
// stream ids; otherwise the descriptor decides, first as that of a socket of this manager, then as
// the inner descriptor of a datagram peer.
void TolmSocketManager::SocketCanWrite(uint64_t connection_id, uint32_t stream_id, int32_t fd) {
  if (fd != 0) {
    std::shared_ptr<TolmBaseSocket> socket =
        std::dynamic_pointer_cast<TolmBaseSocket>(agent_->GetSocketObj(fd));
    // The descriptor may name a socket of another manager, which must not receive this
    // connection's notice; the search then goes on among the datagram peers.
    if (socket && socket->manager().get() == this) {
      socket->SocketCanWrite(connection_id, stream_id);
      return;
    }
    // A datagram peer's ring is kept under its inner descriptor, which names
    // no socket: the notice goes to the datagram socket holding that peer,
    // or that socket would wait for good to be writable again.
    std::vector<int> owners;
    {
      // Only the owners' descriptors are copied under the lock, because asking a datagram socket
      // for its peer takes that socket's own lock. A socket with two peers on the connection is
      // listed twice, which does no harm: the first match ends the search.
      oxa::NamedAutoLock guard(socket_table_lock_, __func__, __FILE__);
      for (const auto& [key, owner] : connection_map_)
        if (key.connection_id == connection_id) owners.push_back(owner);
    }
    for (int owner : owners) {
      auto datagram = std::dynamic_pointer_cast<TolmDatagramSocket>(agent_->GetSocketObj(owner));
      if (!datagram || datagram->manager().get() != this) continue;
      if (std::shared_ptr<UdpConnectionInfo> peer = datagram->GetConnInfoByInnerFd(fd)) {
        // The stream id comes from the peer that was found, not from the argument, since the inner
        // descriptor is what identified it. For inner descriptor 40 held by the peer on stream 8,
        // stream 8 is passed on.
        datagram->SocketCanWrite(connection_id, peer->stream_id());
        return;
      }
    }
    SOCKET_LOG_ERROR(fd, MANAGER_METHOD("SocketCanWrite"))
        << "no related socket, do nothing, connection_id=" << connection_id
        << ", stream_id=" << stream_id;
    return;
  }
  ForwardToOwner(connection_id, stream_id, MANAGER_METHOD("SocketCanWrite"),
                 [&](TolmBaseSocket& s) { s.SocketCanWrite(connection_id, stream_id); });
}

void TolmSocketManager::dataSendCanWrite(uint64_t connection_id, uint32_t stream_id) {
  ForwardToOwner(connection_id, stream_id, MANAGER_METHOD("dataSendCanWrite"),
                 [&](TolmBaseSocket& s) { s.dataSendCanWrite(connection_id, stream_id); });
}

// Called when a connection comes up. Its loop becomes the one AttachSocket gives to sockets from
// now on, and each bound datagram socket is told of the connection.
void TolmSocketManager::SocketIFUPNotify(uint64_t connection_id) {
  static constexpr const char* kMethod = MANAGER_METHOD("SocketIFUPNotify");
  base::MessageLoop* loop = lookup_->GetConnectionLoop(connection_id);
  // Without a loop the one stored earlier stays in use, and the sockets are notified all the same.
  if (loop != nullptr) {
    runtime_thread_.store(loop);
    SOCKET_LOG_INFO(0, kMethod) << "connection_id=" << connection_id << ", message_loop=" << loop;
  } else {
    SOCKET_LOG_ERROR(0, kMethod) << "TolmSocketNode is not available, connection_id="
                                 << connection_id;
  }
  std::vector<int> fds;
  {
    oxa::NamedAutoLock guard(port_lock_, __func__, __FILE__);
    for (const auto& [port, fd] : host_port_infor_map_) fds.push_back(fd);
  }
  for (int fd : fds) {
    std::shared_ptr<TolmBaseSocket> socket =
        std::dynamic_pointer_cast<TolmBaseSocket>(agent_->GetSocketObj(fd));
    // A bound stream socket is passed over; so is a descriptor whose socket has gone since the
    // list was copied.
    if (!socket || socket->IsStreamSocket()) continue;
    SOCKET_LOG_DEBUG(fd, kMethod) << ", connection_id=" << connection_id;
    socket->SocketIFUPNotify(connection_id);
  }
}

std::shared_ptr<TolmSocketManagerIf> MakeTolmSocketManager(const char* name, tolmSocketBase* base) {
  // A null name becomes an empty one, because a std::string cannot be built from a null pointer.
  return TolmSocketManager::Create(name != nullptr ? name : "", base);
}

// Creates a socket that has neither a manager nor a descriptor yet; Bind attaches it to a manager
// later. An unknown domain gives EINVAL and an unknown type EPROTONOSUPPORT, whereas
// InnerCreateSocket reports EINVAL for an unknown type.
std::shared_ptr<TolmBaseSocketIf> CreateTolmSocket(int domain, int type, int protocol) {
  if (domain != kTolmDomainPlain && domain != kTolmDomainProxy) {
    errno = EINVAL;
    return nullptr;
  }
  if (type == kTolmStreamType) return std::make_shared<TolmStreamSocket>(nullptr, domain, type, protocol);
  if (type == kTolmDatagramType)
    return std::make_shared<TolmDatagramSocket>(nullptr, domain, type, protocol);
  errno = EPROTONOSUPPORT;
  return nullptr;
}

// The node's driver and control stream speak in node terms; the tables here
// are keyed by (connection id, stream id).
void TolmSocketManager::onDataIn(tolmSocketNode* node, RylQuicDataStream* stream, int available) {
  onDataIn(node->connection_id(), stream->id(), available);
}

void TolmSocketManager::OnSocketDataAvailable(tolmSocketNode* node, uint32_t stream_id) {
  OnSocketDataAvailable(node->connection_id(), stream_id);
}

void TolmSocketManager::AddSocketConnectionCtrlInfor(tolmSocketNode* /*node*/,
                                                     std::shared_ptr<ConnectInfoHelper> info) {
  auto request = std::make_shared<SocketConnectRequest>();
  // The value is carried over as a plain number. One that matches neither known protocol is
  // refused by the overload called below.
  request->protocol = static_cast<int>(info->protocol);
  request->connection_id = info->connection_id;
  request->stream_id = info->stream_id;
  // The order matters: first is checked against the connection's device, and the port of second
  // selects the listener or datagram socket. Here third is only carried along and logged.
  request->first = info->source;
  request->second = info->destination;
  request->third = info->proxy_target;
  // The result is not needed, because a refusal has already closed the stream by the time the call
  // returns.
  AddSocketConnectionCtrlInfor(request);
}

}  // namespace net
