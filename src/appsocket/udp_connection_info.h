// UdpConnectionInfo: one remote address of a datagram socket, the peer. It
// binds the address to one layer-two stream of protocol 17, to the driver
// of that stream's connection and to the connection's loop, and holds the
// datagrams fetched from the stream until the application reads them. Each
// peer has an inner descriptor of its own (its send ring in the buffer
// scheduler); a peer is never made without one.
#ifndef APPSOCKET_UDP_CONNECTION_INFO_H_
#define APPSOCKET_UDP_CONNECTION_INFO_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "appsocket/socket_buffer_pool.h"
#include "appsocket/socket_ring_buffer.h"
#include "appsocket/socket_stream_key.h"
#include "quic/core/ip_endpoint.h"

namespace base {
class MessageLoop;
}

namespace net {

class RylL2StreamDriverIf;
class TolmDatagramSocket;
class TolmSocketAgent;
class TolmSocketManager;
struct DataBuffer;

class UdpConnectionInfo : public SocketRecvResumeIf,
                          public std::enable_shared_from_this<UdpConnectionInfo> {
 public:
  // |inner_fd| comes from the agent's pool and goes back to it with the
  // peer (or when its stream closes).
  UdpConnectionInfo(uint64_t connection_id, uint32_t stream_id, RylL2StreamDriverIf* driver,
                    const IPEndPoint& remote, const IPEndPoint& proxy_target,
                    base::MessageLoop* loop, const std::shared_ptr<TolmDatagramSocket>& socket,
                    const std::shared_ptr<TolmSocketManager>& manager, int inner_fd);
  ~UdpConnectionInfo() override;
  UdpConnectionInfo(const UdpConnectionInfo&) = delete;
  UdpConnectionInfo& operator=(const UdpConnectionInfo&) = delete;

  // The stream's driver while its connection still has it; null when the
  // connection is gone or has another driver now.
  RylL2StreamDriverIf* GetSocketDriver();
  // SocketRecvResumeIf: the pool gave budget back.
  void ResumeFetch() override;
  // Gives the inner descriptor back early (the stream closed).
  void ReleaseInnerFd();

  uint64_t connection_id() const { return connection_id_; }
  uint32_t stream_id() const { return stream_id_; }
  SocketStreamKey key() const { return {connection_id_, stream_id_}; }
  const IPEndPoint& remote_addr() const { return remote_addr_; }
  const IPEndPoint& proxy_target_addr() const { return proxy_target_addr_; }
  base::MessageLoop* protocol_runtime() const { return protocol_runtime_; }
  int inner_fd() const { return inner_fd_.load(); }
  int status() const { return status_.load(); }
  void set_status(int status) { status_.store(status); }
  std::string ToString() const;

  RingBuffer& recv_ring() { return recv_ring_; }
  std::atomic<bool>& in_data_list() { return in_data_list_; }
  std::atomic<bool>& fetch_paused() { return fetch_paused_; }
  std::atomic<uint32_t>& used_recv_buffer_size() { return used_recv_buffer_size_; }

 private:
  const uint64_t connection_id_;
  const uint32_t stream_id_;
  // Compared with the connection's current driver, never called unchecked.
  RylL2StreamDriverIf* const driver_;
  const IPEndPoint remote_addr_;
  const IPEndPoint proxy_target_addr_;
  base::MessageLoop* const protocol_runtime_;
  const std::weak_ptr<TolmDatagramSocket> socket_;
  const std::weak_ptr<TolmSocketManager> manager_;
  // The descriptor table outlives every manager: the descriptor goes back
  // even when the manager went first.
  TolmSocketAgent* const agent_;
  std::atomic<int> inner_fd_;
  std::atomic<int> status_{0};
  RingBuffer recv_ring_;
  std::atomic<bool> in_data_list_{false};
  std::atomic<bool> fetch_paused_{false};
  std::atomic<uint32_t> used_recv_buffer_size_{0};
  // Whether this peer counts in the manager's pool.
  bool pool_joined_ = false;
};

}  // namespace net

#endif  // APPSOCKET_UDP_CONNECTION_INFO_H_
