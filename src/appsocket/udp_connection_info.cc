/*
 * Carries one datagram peer from joining the manager's buffer pool to handing back its descriptor,
 * queued nodes and charged bytes. The owning socket and the manager are held weakly, so the
 * methods that need them lock first and do less once they are gone. Descriptor release can come
 * early or from the destructor, and an atomic exchange makes it happen once.
 */
#include "appsocket/udp_connection_info.h"

#include <utility>

#include "transport/socket_log.h"
#include "appsocket/tolm_datagram_socket.h"
#include "appsocket/tolm_socket_agent.h"
#include "appsocket/tolm_socket_manager.h"
#include "transport/data_buffer.h"

namespace net {

UdpConnectionInfo::UdpConnectionInfo(uint64_t connection_id, uint32_t stream_id,
                                     RylL2StreamDriverIf* driver, const IPEndPoint& remote,
                                     const IPEndPoint& proxy_target, base::MessageLoop* loop,
                                     const std::shared_ptr<TolmDatagramSocket>& socket,
                                     const std::shared_ptr<TolmSocketManager>& manager,
                                     int inner_fd)
    : connection_id_(connection_id),
      stream_id_(stream_id),
      driver_(driver),
      remote_addr_(remote),
      proxy_target_addr_(proxy_target),
      protocol_runtime_(loop),
      socket_(socket),
      manager_(manager),
      agent_(manager ? manager->agent() : nullptr),
      inner_fd_(inner_fd) {
  SOCKET_LOG_INFO(inner_fd, "UdpConnectionInfo::UdpConnectionInfo")
      << "inner_fd=" << inner_fd << ", connection_id=" << connection_id
      << ", stream_id=" << stream_id << ", remote_addr_=" << remote.ToString()
      << ", protocol_runtime=" << loop;
  // Without a manager the peer never joins the pool, and the flag stays false so the destructor
  // does not undo a join that never happened.
  if (manager) {
    manager->scheduler()->pool()->AddSocket();
    pool_joined_ = true;
  }
}

UdpConnectionInfo::~UdpConnectionInfo() {
  ReleaseInnerFd();
  std::shared_ptr<TolmSocketManager> manager = manager_.lock();
  uint64_t held = 0;
  while (void* node = recv_ring_.pop()) delete static_cast<DataBuffer*>(node);
  // The amount comes from the counter, not from the nodes just deleted. The nodes are freed before
  // the manager check because deleting them needs no pool.
  held = used_recv_buffer_size_.load();
  // A peer that outlives its manager gives nothing back to a freed pool.
  if (!manager) return;
  if (held != 0) {
    SOCKET_LOG_INFO(0, "UdpConnectionInfo::~UdpConnectionInfo")
        << "drop unreceived buffer data, size=" << held;
    manager->scheduler()->pool()->ReleaseRecvBuffer(held);
  }
  if (pool_joined_) manager->scheduler()->pool()->RemoveSocket();
}

void UdpConnectionInfo::ReleaseInnerFd() {
  // Swapping in 0 gives the descriptor to one caller only: after an early release the destructor's
  // call reads 0 and returns.
  const int fd = inner_fd_.exchange(0);
  if (fd <= 0) return;
  SOCKET_LOG_INFO(fd, "UdpConnectionInfo::ReleaseInnerFd") << "release inner_fd=" << fd;
  // The send buffer is closed before the number goes back to the agent, which can then hand it out
  // again.
  if (std::shared_ptr<TolmSocketManager> manager = manager_.lock()) {
    if (protocol_runtime_ != nullptr) manager->scheduler()->CloseFdBuffer(protocol_runtime_, fd);
  }
  if (agent_ != nullptr) agent_->ReleaseSockectFd(fd);
}

RylL2StreamDriverIf* UdpConnectionInfo::GetSocketDriver() {
  std::shared_ptr<TolmSocketManager> manager = manager_.lock();
  if (!manager) return nullptr;
  // Looked up afresh on each call, so the stored pointer is returned only while it is still the
  // connection's current driver.
  RylL2StreamDriverIf* now = manager->GetStreamDriver(connection_id_);
  if (now != driver_) {
    if (now != nullptr) {
      SOCKET_LOG_INFO(inner_fd_.load(), "UdpConnectionInfo::GetSocketDriver")
          << "inner_fd=" << inner_fd_.load()
          << " socket driver chagned, return nullptr, old_driver=" << driver_
          << ", new_driver=" << now;
    }
    return nullptr;
  }
  return driver_;
}

void UdpConnectionInfo::ResumeFetch() {
  std::shared_ptr<TolmDatagramSocket> socket = socket_.lock();
  if (!socket) return;
  // Both flags are cleared before the fetch starts, so one that is set again during the fetch
  // stays set.
  fetch_paused_.store(false);
  in_data_list_.store(false);
  socket->RecvUdpDataToBuffer(shared_from_this());
}

std::string UdpConnectionInfo::ToString() const {
  return std::to_string(connection_id_) + ", " + std::to_string(stream_id_) + ", " +
         remote_addr_.ToString() + ", " + std::to_string(status_.load());
}

}  // namespace net
