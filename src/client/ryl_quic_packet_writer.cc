/*
 * Turns each packet a QUIC connection hands over into one send through the engine's epoll proxy
 * and maps the answer to a write result. On the way a private copy takes the reserve bits, and the
 * packet number is held against next_send_hop_; a raised hop goes to the relay on a gateway and to
 * the engine's database otherwise. A refused send sets write_blocked_, and its completion clears
 * the flag and lets the connection write again. The socket descriptor has to be set before the
 * first write, because it starts at 0 and the check there ends the process.
 */
#include "client/ryl_quic_packet_writer.h"

#include <cstring>

#include "base/bind.h"
#include "base/logging.h"
#include "client/ryl_packet_number_hop.h"
#include "client/ryl_relay.h"
#include "device/db/database_service_if.h"
#include "epoll/ryl_epoll_proxy.h"
#include "quic/core/net_errors.h"
#include "quic/core/quic_protocol.h"
#include "quic/session/quic_connection.h"
#include "transport/quic_engine.h"

namespace net {

namespace {

// Largest datagrams by work mode and layer. The device (mode 0) leaves room
// for what its paths add; layer two rides inside layer-one packets.
constexpr QuicByteCount kDeviceLayerOneMax = 1252;
// 172 bytes below the device's layer-one limit, which leaves that much for what layer one adds
// around it.
constexpr QuicByteCount kDeviceLayerTwoMax = 1080;
constexpr QuicByteCount kLayerOneMax = 1352;
// The same relation off the device: 1352 - 1152 leaves 200 bytes.
constexpr QuicByteCount kLayerTwoMax = 1152;

// The proxy's answer for a send the socket refused for now.
constexpr int32_t kWouldBlock = -1;

}  // namespace

RylQuicPacketWriter::RylQuicPacketWriter(QuicConnection* connection, QuicEngine* engine,
                                         const IPEndPoint& self_address,
                                         const IPEndPoint& peer_address)
    : connection_(connection),
      engine_(engine),
      self_address_(self_address),
      peer_address_(peer_address) {
  // Bound in the body, when weak_factory_, the last member, already exists; the one callback
  // serves every udpSend.
  completion_ = base::BindRepeating(&RylQuicPacketWriter::OnWriteDone, weak_factory_.GetWeakPtr());
}

RylQuicPacketWriter::~RylQuicPacketWriter() {}

WriteResult RylQuicPacketWriter::WritePacket(const char* buffer, size_t buf_len,
                                             const IPEndPoint& /*self_address*/,
                                             const IPEndPoint& peer_address,
                                             const SentPacketInfo* sent_packet_info) {
  CHECK(socket_fd_ != 0) << "RylQuicPacketWriter::WritePacket without a socket descriptor";
  // Has to stay ahead of the copy: the stack buffer holds exactly kMaxPacketSize bytes.
  if (buf_len > kMaxPacketSize) {
    LOG(ERROR) << "RylQuicPacketWriter::WritePacket refuses a datagram of " << buf_len
               << " bytes, more than " << kMaxPacketSize;
    return WriteResult(WRITE_STATUS_ERROR, ERR_MSG_TOO_BIG);
  }
  // The connection's bytes are read-only and a blocked packet may be written
  // again, so the marker goes into a copy of our own.
  char datagram[kMaxPacketSize];
  if (buf_len > 0) memcpy(datagram, buffer, buf_len);
  // The bits are only added, never cleared: a first byte of 0x08 with reserve bits 0x40 leaves as
  // 0x48. An empty packet has no first byte to mark.
  if (buf_len > 0) datagram[0] = static_cast<char>(datagram[0] | reserve_bits_);
  // Runs before the send, so a needed raise has been tried by the time the number can leave, even
  // if the socket then refuses the datagram.
  if (sent_packet_info != nullptr) CheckSendHop(sent_packet_info->packet_number);

  int32_t data_flag = 0;
  // Stays null for a write without packet info, which the proxy can thus tell from a flag of 0.
  const int32_t* packet_flag = nullptr;
  if (sent_packet_info != nullptr) {
    data_flag = sent_packet_info->data_flag;
    packet_flag = &data_flag;
  }
  RylEpollProxy* proxy = engine_->proxy();
  CHECK(proxy) << "RylQuicPacketWriter::WritePacket before the engine has its epoll proxy";
  // The local address is the one given at construction, while the peer is the one passed with this
  // call.
  int32_t rv = proxy->udpSend(socket_fd_, datagram, static_cast<int32_t>(buf_len), self_address_,
                              peer_address, completion_, packet_flag);
  WriteResult result(WRITE_STATUS_OK, rv);
  // Tested before the general negative case, since -1 is negative too: -1 becomes BLOCKED, -5
  // becomes ERROR, and 1200 stays OK and carries 1200.
  if (rv == kWouldBlock) {
    write_blocked_ = true;
    result = WriteResult(WRITE_STATUS_BLOCKED, rv);
  } else if (rv < 0) {
    result = WriteResult(WRITE_STATUS_ERROR, rv);
  }

  if (sent_packet_info != nullptr) {
    if (IsPacketHistoryEnabled()) {
      const RylQuicSocketSystem* system = engine_->container();
      LOG(INFO) << (system ? system->GetModeName() : "ERROR SYSTEM") << " L" << engine_->layer()
                << " connectionId=" << sent_packet_info->connection_id
                << " send_packet_number:" << sent_packet_info->packet_number << " rv=" << rv;
    }
    // Independent of rv, and repeated for each later packet with a number at or above the mark.
    if (sent_packet_info->packet_number >= kPacketNumberExhaustionMark)
      connection_->OnSaveDBError(kSaveErrorPacketNumberExhausted);
  }
  return result;
}

void RylQuicPacketWriter::CheckSendHop(QuicPacketNumber packet_number) {
  // The packet path only compares; the rest runs once per hop step.
  if (RaiseHopAbove(next_send_hop_, packet_number) == next_send_hop_) return;
  // A connection that keeps no hops leaves next_send_hop_ as it is, and nothing is saved or sent.
  if (!KeepsPacketNumberHops(engine_->layer(), host_id_)) return;
  IncreaseNextSendHop(packet_number);
}

void RylQuicPacketWriter::IncreaseNextSendHop(QuicPacketNumber packet_number) {
  // Computed again because this method is public and can be entered without CheckSendHop; an
  // unchanged hop ends here, before any log or save.
  const uint64_t raised = RaiseHopAbove(next_send_hop_, packet_number);
  if (raised == next_send_hop_) return;
  // Stored first, since both the relay record and the database save read the member.
  next_send_hop_ = raised;
  const RylQuicSocketSystem* system = engine_->container();
  const uint64_t connection_id = connection_->connection_id();
  LOG(INFO) << (system ? system->GetModeName() : "ERROR SYSTEM") << " L" << engine_->layer()
            << " connectionId=" << connection_id << " increase next_send_hop: " << next_send_hop_
            << " current_packet_number: " << packet_number;
  // Without a container the engine counts as a device and takes the database path.
  const int32_t mode = system ? system->WorkMode() : UE_MODE;
  if (mode == RYL_FGW || mode == RYL_BGW) {
    SendHopToRelay(connection_id);
    return;
  }
  // An engine without its database cannot keep the hop: a refused save.
  if (!engine_->has_db() || !engine_->db()->SaveNextSendHopInfo(connection_id, next_send_hop_))
    OnSaveDBError(connection_id);
}

void RylQuicPacketWriter::OnSaveDBError(uint64_t connection_id) {
  QuicEngineObserver* layer_engine = engine_->observer();
  const int32_t layer = engine_->layer();
  LOG(ERROR) << "RylQuicPacketWriter::OnSaveDBError in L" << layer
             << " connectionId=" << connection_id << " next_send_hop=" << next_send_hop_;
  if (layer_engine == nullptr) {
    LOG(ERROR) << "RylQuicPacketWriter::OnSaveDBError without a layer engine to tell";
    return;
  }
  // The observer wants the host id, so the connection id is translated through the observer's own
  // lookup for this layer.
  layer_engine->OnSaveDBError(layer_engine->GetUeIdByConnectionID(layer, connection_id));
}

void RylQuicPacketWriter::SendHopToRelay(uint64_t connection_id) {
  // The relay's record, packed, in host order:
  //   0      4                 12
  //   | host | next_send_hop   |
  //   | u32  | u64             |
  char record[kRelayNextSendHopRecordSize];
  // 4 + 8 = 12 bytes. Copying field by field keeps the hop at offset 4, where a plain struct could
  // be padded to put it at 8.
  static_assert(sizeof(host_id_) + sizeof(next_send_hop_) == sizeof(record));
  memcpy(record, &host_id_, sizeof(host_id_));
  memcpy(record + sizeof(host_id_), &next_send_hop_, sizeof(next_send_hop_));
  RylRelay* relay = engine_->relay();
  if (relay == nullptr) {
    LOG(ERROR) << "RylQuicPacketWriter: no relay on this engine for the next_send_hop of"
               << " connectionId=" << connection_id;
    return;
  }
  if (relay->sendData(kRelayNextSendHopKind, record, sizeof(record)) < 0) {
    LOG(ERROR) << "RylQuicPacketWriter: the relay refused the next_send_hop of connectionId="
               << connection_id;
  }
}

void RylQuicPacketWriter::OnWriteDone(int32_t result) {
  // Cleared before the connection is called: OnCanWrite may write at once and block again, and
  // clearing afterwards would wipe out that new block.
  write_blocked_ = false;
  if (result < 0) connection_->OnWriteError(result);
  connection_->OnCanWrite();
}

bool RylQuicPacketWriter::IsWriteBlockedDataBuffered() const { return engine_->layer() == 1; }

bool RylQuicPacketWriter::IsWriteBlocked() const {
  if (write_blocked_) VLOG(1) << "RylQuicPacketWriter::IsWriteBlocked return true";
  return write_blocked_;
}

void RylQuicPacketWriter::SetWriteBlocked() { write_blocked_ = true; }

// Only clears the flag; unlike OnWriteDone it does not prompt the connection to write.
void RylQuicPacketWriter::SetWritable() {
  if (write_blocked_) VLOG(1) << "RylQuicPacketWriter::SetWritable to false ";
  write_blocked_ = false;
}

QuicByteCount RylQuicPacketWriter::GetMaxPacketSize(const IPEndPoint& /*peer_address*/) const {
  const RylQuicSocketSystem* system = engine_->container();
  // A missing container is treated as the device, the smaller limits: layer two then gives 1080,
  // against 1152 on a gateway.
  const bool device = system == nullptr || system->WorkMode() == UE_MODE;
  switch (engine_->layer()) {
    case 1: return device ? kDeviceLayerOneMax : kLayerOneMax;
    case 2: return device ? kDeviceLayerTwoMax : kLayerTwoMax;
    default: return kMaxPacketSize;
  }
}

void RylQuicPacketWriter::SetMtu(int32_t mtu) {
  LOG(INFO) << "net::RylQuicPacketWriter::SetMtu" << " new mtu is " << mtu
            << " configured_mtu_=" << configured_mtu_ << " inused_mtu_=" << inused_mtu_;
  configured_mtu_ = mtu;
}

}  // namespace net
