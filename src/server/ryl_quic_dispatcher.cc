/*
 * Sorts datagrams whose connection has no server yet into those that open a connection and those
 * that are refused. ProcessPacket keeps the addresses and the packet in members for the length of
 * one call and runs the framer, which calls back through FramerVisitor: first with the public
 * header, which is filtered and fixes the version, then with the packet header, where
 * GetPacketFate decides. An accepted packet is cloned to the endpoint; a refused id is remembered,
 * and reported, only at layer two.
 */
#include "server/ryl_quic_dispatcher.h"

#include "base/logging.h"
#include "quic/core/quic_utils.h"
#include "server/ryl_quic_sever_end_point.h"

namespace net {

// The framer's visitor: the header callbacks go to the dispatcher, which
// stops the framer at the unauthenticated header, so the frame callbacks
// are never reached.
class RylQuicDispatcher::FramerVisitor : public QuicFramerVisitorInterface {
 public:
  explicit FramerVisitor(RylQuicDispatcher* dispatcher) : dispatcher_(dispatcher) {}

  void OnError(QuicFramer* framer) override {
    dispatcher_->endpoint_->CountFramerError(framer->error());
    VLOG(1) << QuicUtils::ErrorToString(framer->error());
  }
  // Returning true lets the framer go on to the packet header, so a version mismatch alone does
  // not refuse the packet.
  bool OnProtocolVersionMismatch(QuicVersion /*received_version*/) override {
    VLOG(1) << "Version mismatch, connection ID " << connection_id_;
    return true;
  }
  void OnPacket() override {}
  void OnPublicResetPacket(const QuicPublicResetPacket&) override { CHECK(false); }
  void OnVersionNegotiationPacket(const QuicPacketPublicHeader&) override { CHECK(false); }
  void OnRevivedPacket() override { CHECK(false); }
  bool OnUnauthenticatedPublicHeader(const QuicPacketPublicHeader& header) override {
    connection_id_ = header.connection_id;
    return dispatcher_->OnUnauthenticatedPublicHeader(header);
  }
  // The false return ends parsing before decryption, whatever fate the dispatcher chose; the
  // CHECKs in the later callbacks depend on it.
  bool OnUnauthenticatedHeader(const QuicPacketHeader& header) override {
    dispatcher_->OnUnauthenticatedHeader(header);
    return false;
  }
  void OnDecryptedPacket(EncryptionLevel, bool) override { CHECK(false); }
  bool OnPacketHeader(const QuicPacketHeader&) override { return Unreached(); }
  void OnFecProtectedPayload(std::string_view) override { CHECK(false); }
  bool OnStreamFrame(const QuicStreamFrame&) override { return Unreached(); }
  bool OnAckFrame(const QuicAckFrame&) override { return Unreached(); }
  bool OnStopWaitingFrame(const QuicStopWaitingFrame&) override { return Unreached(); }
  bool OnPingFrame(const QuicPingFrame&) override { return Unreached(); }
  bool OnRstStreamFrame(const QuicRstStreamFrame&) override { return Unreached(); }
  bool OnConnectionCloseFrame(const QuicConnectionCloseFrame&) override { return Unreached(); }
  bool OnGoAwayFrame(const QuicGoAwayFrame&) override { return Unreached(); }
  bool OnWindowUpdateFrame(const QuicWindowUpdateFrame&) override { return Unreached(); }
  bool OnBlockedFrame(const QuicBlockedFrame&) override { return Unreached(); }
  void OnFecData(const QuicFecData&) override { CHECK(false); }
  void OnPacketComplete() override { CHECK(false); }

 private:
  static bool Unreached() {
    CHECK(false);
    return false;
  }
  RylQuicDispatcher* dispatcher_;
  // Taken from the public header so that the mismatch message, which gets only a version, can name
  // the connection.
  QuicConnectionId connection_id_ = 0;
};

RylQuicDispatcher::RylQuicDispatcher(RylQuicSeverEndPoint* endpoint,
                                     const QuicVersionVector& supported_versions)
    : endpoint_(endpoint),
      supported_versions_(supported_versions),
      visitor_(std::make_unique<FramerVisitor>(this)),
      framer_(supported_versions, QuicTime::Zero(), Perspective::IS_SERVER) {
  // The framer keeps a bare pointer. visitor_ is declared before framer_, so the framer is
  // destroyed first and does not outlive its visitor.
  framer_.set_visitor(visitor_.get());
}

// Defined here because destroying visitor_ needs the complete FramerVisitor type, which the header
// only declares.
RylQuicDispatcher::~RylQuicDispatcher() = default;

void RylQuicDispatcher::ProcessPacket(const IPEndPoint& server_address,
                                      const IPEndPoint& client_address,
                                      const QuicEncryptedPacket& packet) {
  // Cleared first, so a packet refused at any stage leaves new_connection() false rather than the
  // previous packet's answer.
  new_connection_ = false;
  current_server_address_ = server_address;
  current_client_address_ = client_address;
  current_packet_ = &packet;
  framer_.ProcessPacket(packet);
  current_packet_ = nullptr;
}

bool RylQuicDispatcher::OnUnauthenticatedPublicHeader(const QuicPacketPublicHeader& header) {
  if (current_client_address_.port() == 0) return false;
  if (header.connection_id_length != PACKET_8BYTE_CONNECTION_ID) return false;
  if (header.reset_flag) return false;
  // The version is set anew for each packet that gets this far, since the framer would otherwise
  // keep the one of the packet before. The first supported version stands in when the packet names
  // none or an unsupported one, so the list must not be empty.
  QuicVersion version = supported_versions_.front();
  if (header.version_flag && !header.versions.empty() &&
      framer_.IsSupportedVersion(header.versions.front())) {
    version = header.versions.front();
  }
  framer_.set_version(version);
  return true;
}

RylQuicDispatcher::PacketFate RylQuicDispatcher::GetPacketFate(
    const QuicPacketHeader& header) const {
  if (!header.public_header.version_flag) {
    VLOG(1) << "Packet without version arrived for unknown connection ID "
            << header.public_header.connection_id;
    return FATE_TIME_WAIT;
  }
  const QuicPacketNumber n = header.packet_number;
  if (n >= 1 && n <= 100) return FATE_PROCESS;
  // After 100, the first 30 numbers past each multiple of 200000 are accepted as well: 200030
  // leaves 30 and is processed, while 200031, 200000 (remainder 0) and 101 go to time-wait.
  const QuicPacketNumber in_period = n % 200000;
  if (in_period >= 1 && in_period <= 30) return FATE_PROCESS;
  return FATE_TIME_WAIT;
}

void RylQuicDispatcher::OnUnauthenticatedHeader(const QuicPacketHeader& header) {
  const QuicConnectionId id = header.public_header.connection_id;
  if (id == 0) {
    LOG(INFO) << "net::RylQuicDispatcher::OnUnauthenticatedHeader" << " id=" << id
              << " it is error and no access";
    return;
  }
  switch (GetPacketFate(header)) {
    case FATE_PROCESS:
      // The packet is only borrowed from ProcessPacket's caller, so the endpoint gets a clone it
      // owns.
      endpoint_->HanderNewConnection(
          current_server_address_, current_client_address_,
          std::unique_ptr<QuicEncryptedPacket>(current_packet_->Clone()));
      new_connection_ = true;
      break;
    case FATE_TIME_WAIT:
      VLOG(1) << "Adding connection ID " << id << "to time-wait list.";
      // The layer test comes first, so layer one stores nothing. AddTimeWait is true only for an
      // id not yet remembered, which keeps repeated packets from causing repeated reports.
      if (endpoint_->layer() == 2 && AddTimeWait(id)) {
        endpoint_->ReportUnknownConnection(current_server_address_, current_client_address_, id);
      }
      break;
    case FATE_DROP:
      break;
  }
}

// The set answers lookups and the deque keeps arrival order; both hold the same ids. The 65537th
// id pushes out the oldest, which then counts as new and is reported again if it returns.
bool RylQuicDispatcher::AddTimeWait(QuicConnectionId id) {
  if (!time_wait_ids_.insert(id).second) return false;
  time_wait_order_.push_back(id);
  if (time_wait_order_.size() > kMaxTimeWaitConnectionIds) {
    time_wait_ids_.erase(time_wait_order_.front());
    time_wait_order_.pop_front();
  }
  return true;
}

}  // namespace net
