// One TCP flow of the VPN tunnel on a proxy-domain Tolm stream socket: it
// connects, moves bytes between its two stream buffers and the socket as
// the poller reports readiness, cuts incoming bytes into deliveries with its
// scanner and reports connect, read, write and disconnect to the manager.
//
// Every callback of a connection runs under its lock, so they never
// overlap, and on_disconnected is the last one.
#ifndef VPN_CONNECTION_NW_TCP_CONNECTION_PLUS_H_
#define VPN_CONNECTION_NW_TCP_CONNECTION_PLUS_H_

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "vpn/connection/nw_connection_poller.h"
#include "vpn/connection/nw_tcp_stream_buffer.h"
#include "vpn/connection/nw_tcp_stream_scanner.h"

namespace net {

enum NWConnState : int32_t {
  NW_CONN_CREATED = 0,
  NW_CONN_CONNECTING = 1,
  NW_CONN_CONNECTED = 3,
  NW_CONN_CLOSED = 4,
  NW_CONN_PEER_CLOSED = 6,
};

class NWTCPConnectionPlus : public NWConnection {
 public:
  NWTCPConnectionPlus(NWTCPConnectionManager* manager, NWConnectionPoller* poller);
  ~NWTCPConnectionPlus() override;

  bool Initialize();
  void ConnectTo(const sockaddr* destination, int length);
  // Takes |data| (malloc'ed) and frees it.
  void Write(char* data, int length);
  void ReadAtLeastOneByte();
  void ReadFixedLength(int length);
  void ReadTo(const char* pattern);
  void ReadToWithLengthLimit(const char* pattern, int limit);
  void ReadUntil(const char* pattern);
  void ReadUntilWithLengthLimit(const char* pattern, int limit);
  // Flushes what was written first.
  void DisConnect();
  // Drops what is unsent and ends now.
  void ForceDisConnect();

  void OnCanRead() override;
  void OnCanWrite() override;
  void OnDisConnected() override;
  // The peer is taken as gone; what was read is still delivered first.
  void OnPollError() override;

  int32_t state() const { return state_.load(); }
  static int64_t total_count() { return total_cnt_.load(); }

 private:
  bool CheckConnected();
  bool TryScanBufferBeforeObserve(std::string* out);
  // Runs the read request whose target |set_target| set (lock held).
  template <typename SetTarget>
  void ReadRequest(SetTarget set_target);
  void TryCompleteDisconnect();
  void OnDisConnectedLocked();
  std::shared_ptr<NWConnection> self() { return shared_from_this(); }

  std::atomic<int32_t> state_{NW_CONN_CREATED};
  std::atomic<bool> need_read_{false};
  std::atomic<bool> need_write_{false};
  std::atomic<bool> disconnect_requested_{false};
  bool counted_ = false;  // in total_cnt_ since ConnectTo
  std::mutex lock_;
  NWTCPStreamBuffer read_buffer_;
  NWTCPStreamBuffer write_buffer_;
  NWTCPStreamScanner scanner_;

  static std::atomic<int64_t> total_cnt_;
};

}  // namespace net

#endif  // VPN_CONNECTION_NW_TCP_CONNECTION_PLUS_H_
