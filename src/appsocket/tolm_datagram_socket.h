// TolmDatagramSocket: the datagram socket. Every remote address it talks
// to is a peer (UdpConnectionInfo) with a layer-two stream of its own: the
// socket opens it at the first SendTo to the address (one connect request,
// then the records), or the remote side opens it and the manager hands the
// request over. Each datagram is one record on its peer's stream. Fetched
// datagrams wait in their peer's ring, announced on the pending list in
// arrival order over all peers.
//
// The peer tables, the pending list and the blocking lists are guarded by
// the base's first lock (the socket lock here). Driver and manager calls
// that a removal needs run after that lock is released.
#ifndef APPSOCKET_TOLM_DATAGRAM_SOCKET_H_
#define APPSOCKET_TOLM_DATAGRAM_SOCKET_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "appsocket/tolm_base_socket.h"
#include "appsocket/udp_connection_info.h"

namespace net {

// Payload bounds: the record's 16-bit length, and in direct mode the data
// area a blocked record is kept in.
inline constexpr int kMaxBufferedDatagramPayload = 65527;
inline constexpr int kMaxDirectDatagramPayload = 2896;
inline constexpr int kDatagramRecordHeader = 8;
inline constexpr uint16_t kDatagramRecordMagic = 0xABCD;
// Peers of one datagram socket on one layer-two connection.
inline constexpr size_t kMaxDatagramPeersPerConnection = 256;

class TolmDatagramSocket : public TolmBaseSocket {
 public:
  TolmDatagramSocket(const std::shared_ptr<TolmSocketManager>& manager, int domain, int type,
                     int protocol);
  ~TolmDatagramSocket() override;

  int Listen(int backlog) override;
  int Send(const void* buffer, int length, int flags) override;
  int SendTo(const void* buffer, int length, int flags, const struct sockaddr* address,
             int address_length) override;
  int Recv(void* buffer, int length, int flags) override;
  int RecvFrom(void* buffer, int length, int flags, struct sockaddr* address,
               int* address_length) override;
  int CloseSocket() override;
  using TolmBaseSocket::GetStreamId;
  uint32_t GetStreamId(const IPEndPoint* address) override;
  int GetAvailableDataCount() override;
  void OnClosedStream(uint64_t connection_id, uint32_t stream_id) override;
  void dataSendCanWrite(uint64_t connection_id, uint32_t stream_id) override;
  void ConnectionReset(uint64_t connection_id, uint32_t stream_id) override;
  bool CanClose() override;
  void SocketIFUPNotify(uint64_t connection_id) override;
  void SocketBufferSendDone(uint64_t connection_id, uint32_t stream_id) override;
  void BlockSocketWrite(uint64_t connection_id, uint32_t stream_id) override;
  void SocketCanWrite(uint64_t connection_id, uint32_t stream_id) override;
  void OnConnectionTimeoutNotify(uint64_t connection_id, uint32_t stream_id) override;
  int Connect(const struct sockaddr* address, int length) override;
  void RecvDataToBuffer() override {}

  using TolmBaseSocket::GetMessageLoop;
  // The loop a send to |address| (kLoopForSendTo) or the next receive
  // (kLoopForRecvFrom) runs on.
  std::shared_ptr<base::SingleThreadTaskRunner> GetMessageLoop(int kind,
                                                              const struct sockaddr* address,
                                                              int length) override;
  base::MessageLoop* LoopFor(int kind, const struct sockaddr* address, int length);

  // Send path.
  std::shared_ptr<UdpConnectionInfo> BindNewStream(const IPEndPoint& host,
                                                   const IPEndPoint& destination);
  int UdpSend(const void* buffer, int length, const std::shared_ptr<UdpConnectionInfo>& peer);

  // Receive path.
  int RecvFromWithProxy(void* buffer, int length, int flags, struct sockaddr* source,
                        int* source_length, struct sockaddr* target, int* target_length) override;
  int GetProxyTargetAddrByFromAddr(const struct sockaddr* source, struct sockaddr* target,
                                   int* target_length) override;
  // On the node's loop: the peer's stream has data.
  void OnUdpDataIn(uint64_t connection_id, uint32_t stream_id, int available);
  // The fetch task, on the peer's loop: at most one datagram.
  void RecvUdpDataToBuffer(const std::shared_ptr<UdpConnectionInfo>& peer);

  // Peers. False when the request is refused (the caller closes its stream).
  bool AddConnectionInfoForUDP(const SocketConnectRequest& request);
  std::shared_ptr<UdpConnectionInfo> GetConnInfoByAddr(const IPEndPoint& address);
  std::shared_ptr<UdpConnectionInfo> GetConnInfoByStreamId(uint64_t connection_id,
                                                          uint32_t stream_id);
  // The peer whose send ring is kept under |inner_fd|; null when none is.
  std::shared_ptr<UdpConnectionInfo> GetConnInfoByInnerFd(int inner_fd);
  base::MessageLoop* GetProtocolRunTime(const IPEndPoint& host);
  void SetStreamCloseState(uint64_t connection_id, uint32_t stream_id);
  size_t peer_count();
  // Datagrams (fetch mode) or peers (direct mode) waiting to be read.
  size_t pending_count();
  // Posts a fetch for |peer| to its loop, bound weakly to the socket.
  void PostFetch(const std::shared_ptr<UdpConnectionInfo>& peer, const char* from);

  static constexpr const char* kClass = "TolmDatagramSocket";

 private:
  struct BlockedRecord {
    std::string bytes;
    size_t written = 0;
  };
  using Peers = std::vector<std::shared_ptr<UdpConnectionInfo>>;

  bool ValidateParameters(const SocketConnectRequest& request) const;
  // With the socket lock held; the removed peers' streams are closed by
  // FinishRemoval once it is released.
  void AddConnInfoLocked(const std::shared_ptr<UdpConnectionInfo>& peer, Peers* removed);
  void DeleteConnInfoByAddrLocked(const IPEndPoint& address, Peers* removed);
  void DeleteConnInfoByStreamIdLocked(const SocketStreamKey& key, Peers* removed);
  void DeletePendingPacketLocked(const SocketStreamKey& key);
  void ClearBlockingListLocked();
  void FinishRemoval(const Peers& removed);
  size_t PeersOnConnectionLocked(uint64_t connection_id) const;
  std::shared_ptr<UdpConnectionInfo> MakePeer(uint64_t connection_id, uint32_t stream_id,
                                              const IPEndPoint& remote,
                                              const IPEndPoint& proxy_target,
                                              base::MessageLoop* loop);
  // The peer of the oldest pending entry, without taking it; null (with
  // the line) when nothing waits.
  std::shared_ptr<UdpConnectionInfo> PendingHead(const char* method);
  int ReadUdpData(void* buffer, int length, struct sockaddr* source, int* source_length,
                  struct sockaddr* target, int* target_length);
  int PeekUdpData(void* buffer, int length, struct sockaddr* source, int* source_length,
                  struct sockaddr* target, int* target_length);
  int InnerRecvFrom(void* buffer, int length, int flags, struct sockaddr* source,
                    int* source_length, struct sockaddr* target, int* target_length);
  int RetrieveAddrInfoFromConnInfo(const UdpConnectionInfo& peer, struct sockaddr* source,
                                   int* source_length, struct sockaddr* target,
                                   int* target_length);
  void RecvBufferStateNotify(const IPEndPoint& address);
  std::string Tuple(uint64_t connection_id, uint32_t stream_id) const;

  std::unordered_map<std::string, std::shared_ptr<UdpConnectionInfo>> udp_remote_stream_map_;
  std::unordered_map<SocketStreamKey, std::shared_ptr<UdpConnectionInfo>, SocketStreamKeyHash>
      udp_stream_remote_map_;
  std::unordered_map<SocketStreamKey, std::deque<BlockedRecord>, SocketStreamKeyHash>
      udp_blocking_list_map_;
  std::deque<std::shared_ptr<UdpConnectionInfo>> udp_data_stream_id_list_;
  oxa::NamedLock send_to_lock_;
};

}  // namespace net

#endif  // APPSOCKET_TOLM_DATAGRAM_SOCKET_H_
