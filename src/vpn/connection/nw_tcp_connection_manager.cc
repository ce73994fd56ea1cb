/*
 * Turns requests that name a descriptor into calls on connection objects, and turns the events of
 * those objects into calls on a process-wide callback table. ConnectTo and CreateUdpSession build
 * a connection on the calling thread and enter it in the TCP or UDP map; writes, closings and
 * ReadAtLeastOneByte are posted and look the descriptor up when their task runs, while the other
 * reads look it up at once. Events take the way back: the Did methods find the connection, pass
 * its context to the callback and, for a disconnect, erase the entry afterwards. The map locks
 * cover map access alone, so connections and callbacks run without them.
 */
#include "vpn/connection/nw_tcp_connection_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "base/bind.h"
#include "base/location.h"
#include "engine/module_thread_manager.h"
#include "engine/util/tolm_socket_calls.h"
#include "vpn/connection/nw_tcp_connection_plus.h"
#include "vpn/connection/nw_tcp_log.h"
#include "vpn/connection/nw_udp_connection_plus.h"
#include "vpn/vpn_handoffs.h"

namespace net {

namespace {

// Null until the first SetNWTCPConnectionDelegate. Stored with release and loaded with acquire, so
// a thread that sees the pointer also sees the filled table behind it.
std::atomic<const NWTCPConnectionDelegate*> g_delegate{nullptr};

// Falls back to a table of null entries, so a caller tests just the entry it wants and never the
// table itself. The reference stays good after a replacement because no table is freed.
const NWTCPConnectionDelegate& Delegate() {
  static const NWTCPConnectionDelegate empty;
  const NWTCPConnectionDelegate* d = g_delegate.load(std::memory_order_acquire);
  return d ? *d : empty;
}

// A malloc'ed write block owned by a posted task: freed however the task
// ends (run or dropped).
using Block = std::unique_ptr<char, decltype(&free)>;

std::string DestinationText(const sockaddr* destination, int length) {
  if (!destination || length < static_cast<int>(sizeof(sockaddr_in))) return "?";
  const auto* in = reinterpret_cast<const sockaddr_in*>(destination);
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
}

// Erases |fd|'s entry when it is still |found|: a descriptor closed and
// made again may already name a new connection, which stays. The reference
// is released outside the lock.
template <typename Map>
void EraseFrom(std::mutex& lock, Map& map, int fd, const typename Map::mapped_type& found) {
  // The caller's own look-up found nothing, so whatever stands under |fd| by now is not its
  // connection and must stay.
  if (!found) return;
  // Declared ahead of the guard because locals are destroyed in reverse order: the guard unlocks
  // first, then this reference drops. Swapping the two lines would release it with the mutex held.
  typename Map::mapped_type erased;
  std::lock_guard<std::mutex> hold(lock);
  auto it = map.find(fd);
  // Shared pointers compare by address. If the caller found A under 7 and the map now holds B
  // under 7, the entry is left alone.
  if (it == map.end() || it->second != found) return;
  erased = std::move(it->second);
  map.erase(it);
}

}  // namespace

// Copies |delegate|, so the caller's table need not outlive the call.
void SetNWTCPConnectionDelegate(const NWTCPConnectionDelegate& delegate) {
  // Earlier tables stay valid (and reachable) for a caller that is still
  // reading one; the table is set once or twice per process.
  static auto* tables = new std::vector<std::unique_ptr<NWTCPConnectionDelegate>>;
  // Serialises setters among themselves; readers take no lock and go through g_delegate.
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  // The vector holds pointers and not the tables themselves: when it grows, the pointers move but
  // the tables keep their addresses, so what g_delegate points at stays valid.
  tables->push_back(std::make_unique<NWTCPConnectionDelegate>(delegate));
  g_delegate.store(tables->back().get(), std::memory_order_release);
}

// Double-checked creation: once the manager exists, callers pay for one atomic load and take no
// lock.
NWTCPConnectionManager* NWTCPConnectionManager::GetInstance() {
  static std::atomic<NWTCPConnectionManager*> instance{nullptr};
  static std::mutex creation;
  NWTCPConnectionManager* manager = instance.load(std::memory_order_acquire);
  if (manager) return manager;
  std::lock_guard<std::mutex> hold(creation);
  // Another thread may have created the manager while this one waited for the mutex; without this
  // second check there would be two managers, each with its own poller thread and maps.
  manager = instance.load(std::memory_order_acquire);
  if (!manager) {
    NW_PLAIN_LOG << "NWTCPConnectionManager::GetInstance, Create NWTCPConnectionManager";
    // The null runner makes PostIo look up the module's loop at each post, so the manager can be
    // created before that loop runs.
    manager = new NWTCPConnectionManager(NWConnectionPoller::Create(), nullptr);
    instance.store(manager, std::memory_order_release);
  }
  return manager;
}

NWTCPConnectionManager::NWTCPConnectionManager(std::shared_ptr<NWConnectionPoller> poller,
                                               std::shared_ptr<base::SingleThreadTaskRunner> io)
    : poller_(std::move(poller)), io_(std::move(io)) {}

NWTCPConnectionManager::~NWTCPConnectionManager() = default;

// The order matters: context, socket, map entry, connect. A failure before the map entry returns
// -1 and leaves nothing registered.
int NWTCPConnectionManager::ConnectTo(const sockaddr* destination, int destination_length,
                                      NwContext context) {
  auto connection = std::make_shared<NWTCPConnectionPlus>(this, poller_.get());
  // Set while no other thread can reach the connection: the context has no lock of its own, and
  // callbacks later read it from other threads.
  connection->set_delegate_context(std::move(context));
  if (!connection->Initialize()) {
    NW_PLAIN_LOG << "NWTCPConnectionManager::ConnectTo" << ", NWTCPConnectionPlus Initialize failed";
    return -1;
  }
  const int fd = connection->fd();
  // Initialize succeeding is not taken as proof of a descriptor, so it is checked here. Zero is
  // refused along with -1, which keeps every registered TCP key positive.
  if (fd < 1) {
    NW_LOG << "NWTCPConnectionManager::ConnectTo, Create Fd Failed";
    return -1;
  }
  {
    // Registered before connecting, because events are matched through this map: a connect event
    // that came first would find no entry, and DidConnectWith would drop it silently. The scope
    // ends before ConnectTo since an event reported from inside that call would lock the same
    // non-recursive mutex again.
    std::lock_guard<std::mutex> hold(tcp_lock_);
    tcp_connections_[fd] = connection;
  }
  connection->ConnectTo(destination, destination_length);
  NW_INFO_LOG << "NWTCPConnectionManager::ConnectTo, "
              << DestinationText(destination, destination_length) << ", fd=" << fd
              << " OnStream " << tolm_get_socket_stream_id(fd);
  return fd;
}

// The destination goes in with Initialize, so there is no separate connect step as for TCP, and
// the map entry is the last thing made before returning.
int NWTCPConnectionManager::CreateUdpSession(const sockaddr* destination,
                                             int destination_length, NwContext context) {
  auto connection = std::make_shared<NWUDPConnectionPlus>(this, poller_.get());
  connection->set_delegate_context(std::move(context));
  if (!connection->Initialize(destination, destination_length)) {
    NW_PLAIN_LOG << "NWTCPConnectionManager::CreateUdpSession"
                 << ", NWUDPConnectionPlus Initialize failed";
    return -1;
  }
  const int fd = connection->fd();
  NW_LOG << "NWTCPConnectionManager::CreateUdpSession, "
         << DestinationText(destination, destination_length) << ", fd=" << fd;
  if (fd <= 0) {
    NW_LOG << "NWTCPConnectionManager::CreateUdpSession, Create Fd Failed";
    return -1;
  }
  std::lock_guard<std::mutex> hold(udp_lock_);
  udp_connections_[fd] = connection;
  return fd;
}

// Callers here ignore the result, so a failed post shows up in the log alone and no callback tells
// the creator. Work that cannot be posted is destroyed unrun together with its bound arguments,
// which is how a write block is still freed.
bool NWTCPConnectionManager::PostIo(const char* what, base::OnceClosure work) {
  std::shared_ptr<base::SingleThreadTaskRunner> io =
      io_ ? io_ : oxa::GetModuleTaskRunner(oxa::MODULE_IO);
  // Counts attempts, including those whose post then fails. Relaxed order is enough because no
  // other data is published through the counter.
  GetVpnHandoffs().stack_to_io.fetch_add(1, std::memory_order_relaxed);
  if (io && io->PostTask(FROM_HERE, std::move(work))) return true;
  NW_PLAIN_LOG << "NWTCPConnectionManager::" << what << " failed, io_thread is not running";
  return false;
}

// Hands out a shared reference copied under the lock, so the connection stays alive for the caller
// even if another thread erases the entry a moment later. Null when the descriptor is unknown.
std::shared_ptr<NWTCPConnectionPlus> NWTCPConnectionManager::FindTcp(int fd) const {
  std::lock_guard<std::mutex> hold(tcp_lock_);
  auto it = tcp_connections_.find(fd);
  return it == tcp_connections_.end() ? nullptr : it->second;
}

// The same contract as FindTcp, over the UDP map and its own lock; the two locks are never held
// together.
std::shared_ptr<NWUDPConnectionPlus> NWTCPConnectionManager::FindUdp(int fd) const {
  std::lock_guard<std::mutex> hold(udp_lock_);
  auto it = udp_connections_.find(fd);
  return it == udp_connections_.end() ? nullptr : it->second;
}

// Runs |work| before returning, which is why callers may capture locals by reference. The raw
// pointer it gets is kept alive by the local reference for that call and must not be stored. When
// the descriptor is unknown nothing but log lines result: the disconnect callback is not run.
template <typename Work>
void NWTCPConnectionManager::WithTcp(int fd, const char* failure, Work work) {
  if (std::shared_ptr<NWTCPConnectionPlus> connection = FindTcp(fd)) {
    work(connection.get());
    return;
  }
  NW_PLAIN_LOG << failure << " failed, cannot get conn ptr for fd=" << fd;
  // The absent path looks nothing up again: by now the descriptor may name
  // a newer connection, which must not get this one's end.
  NW_INFO_LOG << "NWTCPConnectionManager::DidDisConnectWith, fd=" << fd << " shared=0";
  NW_PLAIN_LOG << "NWTCPConnectionManager::DidDisconnectWith" << " failed for fd=" << fd;
}

// The manager is never destroyed (tests keep theirs until "io_thread" is
// idle), so its tasks bind it by plain pointer.
void NWTCPConnectionManager::Write(int fd, char* data, int length) {
  // Takes ownership before anything can fail, so the block is freed if the post is refused or the
  // task is dropped.
  Block block(data, &free);
  PostIo("Write", base::BindOnce(
                      [](NWTCPConnectionManager* self, int fd, Block block, int length) {
                        NW_DEBUG_LOG << "NWTCPConnectionManager::Write, fd=" << fd
                                     << ", len=" << length;
                        self->WithTcp(fd, "NWTCPConnectionManager::Write",
                                      [&](NWTCPConnectionPlus* c) {
                                        // Ownership passes on only once a connection has been
                                        // found. Releasing any earlier would leak the block when
                                        // the look-up fails; as it is, the task's own Block frees
                                        // it then.
                                        c->Write(block.release(), length);
                                      });
                      },
                      this, fd, std::move(block), length));
}

// The descriptor is looked up when the task runs, not when it is posted, so a connection that
// ended in between takes the absent path.
void NWTCPConnectionManager::ReadAtLeastOneByte(int fd) {
  PostIo("ReadAtLeastOneByte",
         base::BindOnce(
             [](NWTCPConnectionManager* self, int fd) {
               NW_INFO_LOG << "NWTCPConnectionManager::ReadAtLeastOneByte, fd=" << fd;
               self->WithTcp(fd, "NWTCPConnectionManager::ReadAtLeastOneByte",
                             [](NWTCPConnectionPlus* c) { c->ReadAtLeastOneByte(); });
             },
             this, fd));
}

// Uses the same single-thread runner as Write, so writes posted before this call reach the
// connection before the disconnect does. The map entry is not touched here; it goes when the
// connection reports its end through DidDisConnectWith.
void NWTCPConnectionManager::DisConnect(int fd) {
  PostIo("DisConnect", base::BindOnce(
                           [](NWTCPConnectionManager* self, int fd) {
                             NW_INFO_LOG << "NWTCPConnectionManager::DisConnect, fd=" << fd;
                             self->WithTcp(fd, "NWTCPConnectionManager::DisConnect",
                                           [](NWTCPConnectionPlus* c) { c->DisConnect(); });
                           },
                           this, fd));
}

// Waits its turn behind tasks already posted, so the immediate end counts from when this task runs
// and not from the call.
void NWTCPConnectionManager::ForceDisConnect(int fd) {
  PostIo("ForceDisConnect",
         base::BindOnce(
             [](NWTCPConnectionManager* self, int fd) {
               NW_INFO_LOG << "NWTCPConnectionManager::ForceDisConnect, fd=" << fd;
               self->WithTcp(fd, "NWTCPConnectionManager::ForceDisConnect",
                             [](NWTCPConnectionPlus* c) { c->ForceDisConnect(); });
             },
             this, fd));
}

// Follows Write's ownership rule, but looks in the UDP map, which WithTcp does not cover.
void NWTCPConnectionManager::UdpWrite(int fd, char* data, int length) {
  Block block(data, &free);
  PostIo("UdpWrite", base::BindOnce(
                         [](NWTCPConnectionManager* self, int fd, Block block, int length) {
                           NW_DEBUG_LOG << "NWTCPConnectionManager::Write, fd=" << fd
                                        << ", len=" << length;
                           if (auto c = self->FindUdp(fd)) {
                             // Released only after the look-up succeeded; on the absent path
                             // below, the block is freed when the task ends.
                             c->Write(block.release(), length);
                             return;
                           }
                           NW_PLAIN_LOG << "NWTCPConnectionManager::Write failed, cannot get "
                                           "conn ptr for fd="
                                        << fd;
                           self->DidUdpDisConnect(fd);
                         },
                         this, fd, std::move(block), length));
}

// Asks the session to disconnect and leaves its map entry in place; DidUdpDisConnectWith removes
// that.
void NWTCPConnectionManager::DestroyUdpSession(int fd) {
  PostIo("DisConnect", base::BindOnce(
                           [](NWTCPConnectionManager* self, int fd) {
                             VLOG(1) << NW_TID_ << "NWTCPConnectionManager::DisConnect, fd="
                                     << fd;
                             if (auto c = self->FindUdp(fd)) {
                               c->DisConnect();
                               return;
                             }
                             NW_PLAIN_LOG << "NWTCPConnectionManager::DisConnect failed, cannot "
                                             "get conn ptr for fd="
                                          << fd;
                             self->DidUdpDisConnect(fd);
                           },
                           this, fd));
}

bool NWTCPConnectionManager::CheckUdpCanWrite(int fd) {
  PostIo("CheckUdpCanWrite",
         base::BindOnce(
             [](NWTCPConnectionManager* self, int fd) {
               VLOG(1) << NW_TID_ << "NWTCPConnectionManager::Write, fd=" << fd;
               if (self->FindUdp(fd)) return;
               NW_PLAIN_LOG << "NWTCPConnectionManager::CheckUdpCanWrite failed, cannot get "
                               "conn ptr for fd="
                            << fd;
               self->DidUdpDisConnect(fd);
             },
             this, fd));
  return true;
}

// Runs at once on the calling thread, as do the four reads below, so it is not ordered against
// posted requests: called right after Write, it may reach the connection before that write does.
void NWTCPConnectionManager::ReadFixedLength(int fd, int length) {
  NW_DEBUG_LOG << "NWTCPConnectionManager::ReadFixedLength, fd=" << fd << ", len=" << length;
  WithTcp(fd, "NWTCPConnectionManager::ReadFixedLength",
          [&](NWTCPConnectionPlus* c) { c->ReadFixedLength(length); });
}

// |pattern| is handed on as a bare pointer; the manager makes no copy and does not use it after
// the call returns.
void NWTCPConnectionManager::ReadTo(int fd, const char* pattern) {
  NW_DEBUG_LOG << "NWTCPConnectionManager::ReadTo, fd=" << fd << ", pattern=" << pattern;
  WithTcp(fd, "NWTCPConnectionManager::ReadTo", [&](NWTCPConnectionPlus* c) { c->ReadTo(pattern); });
}

void NWTCPConnectionManager::ReadToWithLengthLimit(int fd, const char* pattern, int limit) {
  NW_DEBUG_LOG << "NWTCPConnectionManager::ReadToWithLengthLimit, fd=" << fd
               << ", pattern=" << pattern << ", len=" << limit;
  WithTcp(fd, "NWTCPConnectionManager::ReadToWithLengthLimit",
          [&](NWTCPConnectionPlus* c) { c->ReadToWithLengthLimit(pattern, limit); });
}

void NWTCPConnectionManager::ReadUntil(int fd, const char* pattern) {
  NW_DEBUG_LOG << "NWTCPConnectionManager::ReadUntil, fd=" << fd << ", pattern=" << pattern;
  WithTcp(fd, "NWTCPConnectionManager::ReadUntil",
          [&](NWTCPConnectionPlus* c) { c->ReadUntil(pattern); });
}

void NWTCPConnectionManager::ReadUntilWithLengthLimit(int fd, const char* pattern, int limit) {
  NW_DEBUG_LOG << "NWTCPConnectionManager::ReadUntilWithLengthLimit, fd=" << fd
               << ", pattern=" << pattern << ", len=" << limit;
  WithTcp(fd, "NWTCPConnectionManager::ReadUntilWithLengthLimit",
          [&](NWTCPConnectionPlus* c) { c->ReadUntilWithLengthLimit(pattern, limit); });
}

// False both for an unknown descriptor and for a connection in any other state. The answer is a
// snapshot: the state may change before the caller acts on it.
bool NWTCPConnectionManager::IsConnected(int fd) {
  NW_DEBUG_LOG << "NWTCPConnectionManager::IsConnected, fd=" << fd;
  auto c = FindTcp(fd);
  return c && c->state() == NW_CONN_CONNECTED;
}

void NWTCPConnectionManager::WriteNWTCPLog(const std::string& text, bool force) {
  if (force || NwDebugLogOn()) NW_PLAIN_LOG << "NWTCP Log: " << text;
}

// If the entry is already gone the event is dropped without a line. Otherwise |c| keeps the
// connection, and with it the context passed by reference, alive until the callback returns.
void NWTCPConnectionManager::DidConnectWith(int fd) {
  VLOG(1) << NW_TID_ << "NWTCPConnectionManager::DidConnectWith, fd=" << fd;
  if (auto c = FindTcp(fd)) {
    if (Delegate().on_connected) Delegate().on_connected(fd, c->delegate_context());
  }
}

// A repeated call after the entry is erased finds nothing and merely logs, so the callback does
// not run again for that connection.
void NWTCPConnectionManager::DidDisConnectWith(int fd) {
  std::shared_ptr<NWTCPConnectionPlus> c = FindTcp(fd);
  NW_INFO_LOG << "NWTCPConnectionManager::DidDisConnectWith, fd=" << fd
              << " shared=" << static_cast<const void*>(c.get());
  if (c) {
    // Called while the entry is still in the map, since the context is reached through the
    // connection; during the callback the descriptor can still be looked up.
    if (Delegate().on_disconnected) Delegate().on_disconnected(fd, c->delegate_context());
  } else {
    NW_PLAIN_LOG << "NWTCPConnectionManager::DidDisconnectWith" << " failed for fd=" << fd;
  }
  // Passes the connection found above, so that one entry is erased or none; with a null |c| this
  // does nothing.
  EraseFrom(tcp_lock_, tcp_connections_, fd, c);
}

// The length travels with the pointer, so data holding zero bytes arrives whole. The pointer
// refers to |data|'s own buffer, so a receiver that needs the bytes later has to copy them.
void NWTCPConnectionManager::DidRead(const std::string& data, int fd) {
  NW_INFO_LOG << "NWTCPConnectionManager::DidRead, fd=" << fd << ", len= " << data.size();
  if (auto c = FindTcp(fd)) {
    if (Delegate().on_read) {
      Delegate().on_read(fd, data.data(), static_cast<int>(data.size()), c->delegate_context());
    }
    return;
  }
  NW_PLAIN_LOG << "NWTCPConnectionManager::DidRead" << " warning: not found socket for fd=" << fd;
}

void NWTCPConnectionManager::DidWrite(int fd) {
  VLOG(1) << NW_TID_ << "NWTCPConnectionManager::DidWrite, fd=" << fd;
  if (auto c = FindTcp(fd)) {
    if (Delegate().on_write) Delegate().on_write(fd, c->delegate_context());
  }
}

// One call hands on the whole string with its length. When the session is no longer in the map,
// the data is dropped with a log line.
void NWTCPConnectionManager::DidUdpReceive(const std::string& data, int fd) {
  NW_DEBUG_LOG << "NWTCPConnectionManager::DidUdpReceive, fd=" << fd << ", len=" << data.size();
  if (auto c = FindUdp(fd)) {
    if (Delegate().on_udp_receive) {
      Delegate().on_udp_receive(fd, data.data(), static_cast<int>(data.size()),
                                c->delegate_context());
    }
    return;
  }
  NW_LOG << "NWTCPConnectionManager::DidUdpReceive, fd=" << fd << ", conn nofound";
}

void NWTCPConnectionManager::DidUdpDisConnect(int fd) {
  // Only the absent paths come here, after their look-up failed: a second
  // look-up could find a newer connection on the reused descriptor and end
  // it from outside.
  NW_LOG << "NWTCPConnectionManager::DidUdpDisConnect, fd=" << fd;
}

// The UDP twin of DidDisConnectWith, with the same order: callback first, then erasure of exactly
// the session found.
void NWTCPConnectionManager::DidUdpDisConnectWith(int fd) {
  std::shared_ptr<NWUDPConnectionPlus> c = FindUdp(fd);
  NW_INFO_LOG << "NWTCPConnectionManager::DidUdpDisConnectWith, fd=" << fd
              << " shared=" << static_cast<const void*>(c.get());
  if (c) {
    if (Delegate().on_udp_disconnected) Delegate().on_udp_disconnected(fd, c->delegate_context());
  } else {
    NW_PLAIN_LOG << "NWTCPConnectionManager::DidUdpDisconnectWith" << " failed for fd=" << fd;
  }
  EraseFrom(udp_lock_, udp_connections_, fd, c);
}

// Counts entries and not established connections: ConnectTo registers before connecting, so one
// still being set up is included.
size_t NWTCPConnectionManager::tcp_count() const {
  std::lock_guard<std::mutex> hold(tcp_lock_);
  return tcp_connections_.size();
}

// A session counts until DidUdpDisConnectWith erases it, so one whose destruction is merely posted
// is still included.
size_t NWTCPConnectionManager::udp_count() const {
  std::lock_guard<std::mutex> hold(udp_lock_);
  return udp_connections_.size();
}

}  // namespace net
