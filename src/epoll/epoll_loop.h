// EpollLoop: between the epoll server and the low ports. On the receive
// thread it drains readable sockets, groups datagrams by connection id and
// posts each group to its protocol loop; on protocol threads it sends.
#ifndef EPOLL_EPOLL_LOOP_H_
#define EPOLL_EPOLL_LOOP_H_

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <shared_mutex>

#include "engine/report_control.h"
#include "epoll/epoll_server.h"
#include "epoll/socket_low_port.h"
#include "quic/core/ip_endpoint.h"
#include "transport/ryl_quic_socket_system.h"
#include "transport/udp_packet.h"

namespace net {

class EpollSocketLowPort;

inline constexpr int32_t FD_TYPE_UDP = 0;
inline constexpr int32_t FD_TYPE_RELAY = 1;

// Shortest datagram read on: a flags byte and the 8-byte connection id with
// room for a packet number.
inline constexpr int kMinReceivedDatagram = 11;
// Connection groups per burst before they are dispatched.
inline constexpr size_t kMaxGroupsPerBurst = 8;

struct EpollFdInfo {
  int32_t endpoint_index = 0;
  int32_t fd = 0;
  int32_t fd_type_ = FD_TYPE_UDP;
  IPEndPoint local;
  SocketEventCallback callback = nullptr;
  void* context = nullptr;
  EpollSocketLowPort* owner = nullptr;
  // Set by a refused send of this socket, cleared by the writable report
  // that wakes its writers. Shared, since lookups hand out copies.
  std::shared_ptr<std::atomic<bool>> blocked;
};

struct ConnectionIdDataList {
  int32_t fd = 0;
  uint64_t connection_id = 0;
  IPEndPoint local;
  std::list<std::unique_ptr<RecvDatagram>> datagrams;
  EpollFdInfo record;
  int32_t msg_seq = 0;
};

class EpollLoop : public EpollEventCallback, public oxa::StatisticReporter {
 public:
  explicit EpollLoop(EpollServer* server);
  ~EpollLoop() override;
  EpollLoop(const EpollLoop&) = delete;
  EpollLoop& operator=(const EpollLoop&) = delete;

  int32_t AddFdInLoop(int32_t fd, int32_t type, const IPEndPoint& local,
                      EpollSocketLowPort* owner);
  bool register_callback(int32_t endpoint_index, int32_t fd, void* context,
                         SocketEventCallback callback);
  bool unregister_callback(int32_t fd);
  bool RemoveFdInLoop(int32_t fd);
  // 0, or -1 (socket untouched) when the loop has no record of |fd|.
  int32_t close_fd(int32_t fd);
  // The pool's close: drops the record and leaves unregistering and closing
  // the socket to the caller. 0, or -1 without a record.
  int32_t DropFd(int32_t fd, int real_socket);
  // Unregisters and closes |real_socket| on the receive thread; waits.
  void UnregisterAndClose(int real_socket);
  // The length when sent; -1 when the socket refused for now (marked
  // blocked, writable watch asked for) or while net_closed is on; -2 for
  // every other failure.
  int32_t send_socket_data(const char* mode_text, int32_t fd, const char* data, int32_t length,
                           const IPEndPoint& local, const IPEndPoint& peer,
                           const WriteCompletionCallback* completion);
  // Marks |fd|'s socket blocked and asks for a writable report (the low
  // port calls it again once it listed a refused descriptor).
  void MarkBlocked(int32_t fd);

  void OnEvent(int32_t fd, EpollEvent* event) override;
  void DoReport(int32_t type) override;

  bool FindRecordForTest(int32_t fd, EpollFdInfo* out) { return FindRecord(fd, out); }
  static int32_t msg_seq_for_test();
  EpollServer* server() const { return server_; }

 private:
  bool FindRecord(int32_t fd, EpollFdInfo* out);
  void ProcessUdpDataInEvent(int sock, int32_t fd, const EpollFdInfo& info);
  std::unique_ptr<RecvDatagram> ReadNewDataPacket(int sock);
  void DispatchEvtWithConnectionIdList(
      int sock, const EpollFdInfo& info,
      std::list<std::pair<uint64_t, std::list<std::unique_ptr<RecvDatagram>>>>* groups);
  void ProcessUdpErrEvent(int32_t fd, const EpollFdInfo& info);
  void ProcessTcpEpollEvt(int sock, int32_t fd, const EpollFdInfo& info, int32_t events);
  void L2Trace(const char* data, int32_t length, bool receive, const std::string& tail,
               udpPacket* packet);

  EpollServer* server_;
  std::map<int32_t, EpollFdInfo> fd_table_;
  std::shared_mutex table_lock_;
};

}  // namespace net

#endif  // EPOLL_EPOLL_LOOP_H_
