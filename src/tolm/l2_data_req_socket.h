// L2DataReqSocket: writes layer-two packets onto a layer-one node's stream 3
// (level 1) or 7 (level 2), one framed record each, numbered 1, 2, ...; a
// record the stream does not take whole is held back (at most one) and
// finished when the stream can write again, and then the low port that
// wrote is asked to resume its drain. On a gateway the same socket reads the
// records a device wrote on those streams and forwards each whole through
// the relay (L2DataUdpProcess).
//
// Everything runs on the loop of the node's layer-one connection; the lock
// guards the held-back record against the node's reset.
#ifndef TOLM_L2_DATA_REQ_SOCKET_H_
#define TOLM_L2_DATA_REQ_SOCKET_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/named_lock.h"
#include "base/weak_ptr.h"
#include "quic/core/quic_protocol.h"
#include "quic/session/ryl_quic_data_stream.h"
#include "tolm/udp_sequence.h"

namespace net {

class QuicEngine;
class L2DataReqSocket;
class tolmSocketNode;

// Who wrote through a data request socket and waits to hear that it can
// write again: the Tolm low port.
class L2SendWakeTargetIf {
 public:
  virtual ~L2SendWakeTargetIf() = default;
  // The stream took the held-back record; |slave_index| names the link.
  virtual void SendWakeUpBlockedReq(int32_t slave_index) = 0;
};

// Forwards the records a gateway reads on stream 3 (as stream data) or 7 (as
// datagrams) through the relay.
class L2DataUdpProcess : public UdpPacketSinkIf {
 public:
  L2DataUdpProcess(QuicEngine* engine, L2DataReqSocket* owner);
  // True when the packet may be deleted (always: a refused record is logged
  // and dropped).
  bool ProcessAndForwardPacket(const udpPacket& packet);
  void AcceptParsedPacket(uint32_t stream_id, std::unique_ptr<udpPacket> packet) override;

 private:
  QuicEngine* quic_engine_;
  L2DataReqSocket* owner_;
};

class L2DataReqSocket : public RylQuicDataStream::CanWriteListener {
 public:
  // Largest piece a gateway reads off the stream at once.
  static constexpr size_t kReadPieceSize = 1452;

  L2DataReqSocket(tolmSocketNode* node, QuicEngine* engine, QuicStreamId stream_id);
  ~L2DataReqSocket() override;
  L2DataReqSocket(const L2DataReqSocket&) = delete;
  L2DataReqSocket& operator=(const L2DataReqSocket&) = delete;

  // One packet as one record: |length| when taken (whole, or with its rest
  // held back), -1 while an earlier record is held back.
  int32_t write(base::WeakPtr<L2SendWakeTargetIf> low_port, uint64_t connection_id, int32_t fd,
                const char* data, int32_t length);
  void dataSendCanWriteCb(QuicStreamId stream_id) override;
  // Data arrived on the bound stream.
  void onRead(RylQuicDataStream* stream, int count);
  // Gateway modes only: forward from now on, starting with what waits.
  void EnableRelayForward();
  void bindQuicDataStream(RylQuicDataStream* stream);
  // The node deleted stream |stream_id|: if it was the bound one, no later
  // write or reset reaches it.
  void ForgetStream(QuicStreamId stream_id);
  // The node's reset: the stream goes, the reader starts afresh, a held-back
  // record is dropped; the sequence runs on.
  void reset(uint64_t connection_id);
  void setHostId(uint32_t host_id, uint32_t target_id);

  QuicStreamId stream_id() const { return stream_id_; }
  tolmSocketNode* node() const { return node_; }
  bool relay_enabled() const { return relay_enabled_; }
  bool has_pending() const;
  uint32_t next_sequence() const { return sequence_; }

 private:
  int32_t WorkMode() const;
  const char* ModeName() const;
  // Gives the held-back rest to the stream; true once nothing is held back.
  bool ContinuePending();
  void ReadForward(RylQuicDataStream* stream);

  uint32_t host_id_ = 0;
  uint32_t target_id_ = 0;
  QuicStreamId stream_id_;
  tolmSocketNode* node_;
  QuicEngine* quic_engine_;
  RylQuicDataStream* stream_ = nullptr;
  mutable oxa::NamedLock lock_{"L2DataReqSocket::clearUdpBlockingList", 5};
  // The record the stream did not take whole, and how much it took.
  std::string pending_;
  size_t pending_offset_ = 0;
  bool has_pending_ = false;
  int32_t last_fd_ = 0;
  base::WeakPtr<L2SendWakeTargetIf> low_port_;
  uint32_t sequence_ = 1;
  bool relay_enabled_;
  bool logged_client_read_ = false;
  std::unique_ptr<L2DataUdpProcess> forwarder_;
  std::unique_ptr<udpSequence> reader_;
};

}  // namespace net

#endif  // TOLM_L2_DATA_REQ_SOCKET_H_
