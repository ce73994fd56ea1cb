// The VPN tunnel's one door to Tolm sockets. For each TCP flow the tunnel
// TCP socket asks it for a connection to the service's proxy, for each UDP
// flow the UDP session asks it for a session; the manager keys each by its
// Tolm descriptor, runs the requests on "io_thread" in posting order and
// reports each connection's events through the process-wide table of six
// callbacks.
//
// Contexts: the creator passes an opaque shared handle that the connection
// keeps until its destructor and that comes back with every callback. The
// creators pass handles holding weak references to themselves, so a
// callback for a creator that is gone touches nothing.
#ifndef VPN_CONNECTION_NW_TCP_CONNECTION_MANAGER_H_
#define VPN_CONNECTION_NW_TCP_CONNECTION_MANAGER_H_

#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/message_loop.h"
#include "vpn/connection/nw_connection_poller.h"

namespace net {

class NWTCPConnectionPlus;
class NWUDPConnectionPlus;

// Called on the poller's thread or on "io_thread", with the connection's
// lock held for the TCP entries: a receiver posts the event on to its own
// loop and never calls into the connection directly. Data pointers are
// valid for the call only.
struct NWTCPConnectionDelegate {
  void (*on_connected)(int fd, const NwContext& context) = nullptr;
  void (*on_disconnected)(int fd, const NwContext& context) = nullptr;
  void (*on_read)(int fd, const char* data, int length, const NwContext& context) = nullptr;
  void (*on_write)(int fd, const NwContext& context) = nullptr;
  void (*on_udp_receive)(int fd, const char* data, int length,
                         const NwContext& context) = nullptr;
  void (*on_udp_disconnected)(int fd, const NwContext& context) = nullptr;
};

// Fills the process-wide table (empty entries are skipped when called).
// Before the first connection; a later call replaces the table.
void SetNWTCPConnectionDelegate(const NWTCPConnectionDelegate& delegate);

class NWTCPConnectionManager {
 public:
  // The process-wide manager, created on first call, never destroyed.
  static NWTCPConnectionManager* GetInstance();

  // Tests: a manager over its own poller, posting to |io| (its "io_thread").
  NWTCPConnectionManager(std::shared_ptr<NWConnectionPoller> poller,
                         std::shared_ptr<base::SingleThreadTaskRunner> io);
  ~NWTCPConnectionManager();
  NWTCPConnectionManager(const NWTCPConnectionManager&) = delete;
  NWTCPConnectionManager& operator=(const NWTCPConnectionManager&) = delete;

  // On the caller's thread: the descriptor of a new connection, or -1 (no
  // callback follows then).
  int ConnectTo(const sockaddr* destination, int destination_length, NwContext context);
  int CreateUdpSession(const sockaddr* destination, int destination_length, NwContext context);

  // Posted to "io_thread". |data| is a malloc'ed block that passes to the
  // manager with the call (freed on every path).
  void Write(int fd, char* data, int length);
  void ReadAtLeastOneByte(int fd);
  void DisConnect(int fd);
  // Ends at once, dropping what is unsent.
  void ForceDisConnect(int fd);
  void UdpWrite(int fd, char* data, int length);
  void DestroyUdpSession(int fd);
  bool CheckUdpCanWrite(int fd);

  // On the calling thread.
  void ReadFixedLength(int fd, int length);
  void ReadTo(int fd, const char* pattern);
  void ReadToWithLengthLimit(int fd, const char* pattern, int limit);
  void ReadUntil(int fd, const char* pattern);
  void ReadUntilWithLengthLimit(int fd, const char* pattern, int limit);
  bool IsConnected(int fd);
  void WriteNWTCPLog(const std::string& text, bool force);

  // Event entries, called by the connections.
  void DidConnectWith(int fd);
  void DidDisConnectWith(int fd);
  void DidRead(const std::string& data, int fd);
  void DidWrite(int fd);
  void DidUdpReceive(const std::string& data, int fd);
  // The line of a UDP request whose descriptor has no connection.
  void DidUdpDisConnect(int fd);
  void DidUdpDisConnectWith(int fd);

  NWConnectionPoller* poller() const { return poller_.get(); }
  size_t tcp_count() const;
  size_t udp_count() const;

 private:
  std::shared_ptr<NWTCPConnectionPlus> FindTcp(int fd) const;
  std::shared_ptr<NWUDPConnectionPlus> FindUdp(int fd) const;
  // Posts |work| to "io_thread"; false (logged) when it is not running.
  bool PostIo(const char* what, base::OnceClosure work);
  // The look-up shape of every TCP request: |work| runs on the connection,
  // or the failure line and the absent path run.
  template <typename Work>
  void WithTcp(int fd, const char* failure, Work work);

  const std::shared_ptr<NWConnectionPoller> poller_;
  const std::shared_ptr<base::SingleThreadTaskRunner> io_;  // null: the module's loop

  mutable std::mutex tcp_lock_;
  std::unordered_map<int, std::shared_ptr<NWTCPConnectionPlus>> tcp_connections_;
  mutable std::mutex udp_lock_;
  std::unordered_map<int, std::shared_ptr<NWUDPConnectionPlus>> udp_connections_;
};

}  // namespace net

#endif  // VPN_CONNECTION_NW_TCP_CONNECTION_MANAGER_H_
