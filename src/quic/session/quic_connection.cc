// The connection's structure: construction, destruction, its alarms'
// delegates, queued packets, the log prefix and the packet-history switch.
#include "quic/session/quic_connection.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "base/logging.h"
#include "engine/registered_parameters.h"
#include "quic/core/quic_clock.h"
#include "quic/crypto/quic_random.h"

namespace net {

namespace {

// One flag for all connections in the process, off at start.
std::atomic<bool> g_packet_history_enabled{false};

// Every connection alarm returns the zero time: none re-arms itself.
template <void (QuicConnection::*kAction)()>
class ConnectionAlarmDelegate : public QuicAlarm::Delegate {
 public:
  explicit ConnectionAlarmDelegate(QuicConnection* connection) : connection_(connection) {}
  QuicTime OnAlarm() override {
    (connection_->*kAction)();
    return QuicTime::Zero();
  }

 private:
  // Not owned. The connection holds its alarms as members, so it outlives them.
  QuicConnection* connection_;
};

// Separate from the template above because its action is a method of the generator, which a
// QuicConnection member pointer cannot name.
class FecAlarmDelegate : public QuicAlarm::Delegate {
 public:
  explicit FecAlarmDelegate(QuicPacketGenerator* generator) : generator_(generator) {}
  QuicTime OnAlarm() override {
    generator_->OnFecTimeout();
    return QuicTime::Zero();
  }

 private:
  QuicPacketGenerator* generator_;
};

}  // namespace

void SetPacketHistoryEnabled(bool enabled) {
  g_packet_history_enabled.store(enabled, std::memory_order_relaxed);
}

bool IsPacketHistoryEnabled() { return g_packet_history_enabled.load(std::memory_order_relaxed); }

// Copies the raw pointers and leaves |packet| unchanged, yet this object will free them. The
// caller must not free them too, or build a second QueuedPacket from the same record.
QueuedPacket::QueuedPacket(const SerializedPacket& packet, EncryptionLevel level,
                           TransmissionType transmission_type, QuicPacketNumber old_packet_number)
    : serialized_packet(packet),
      encryption_level(level),
      transmission_type(transmission_type),
      old_packet_number(old_packet_number) {
  // The notifiers' references stay with the generator's record.
  serialized_packet.notifiers.clear();
}

QueuedPacket::QueuedPacket(QueuedPacket&& other) noexcept
    : serialized_packet(other.serialized_packet),
      encryption_level(other.encryption_level),
      transmission_type(other.transmission_type),
      old_packet_number(other.old_packet_number) {
  // Both objects hold the same pointers at this point. Without these resets, both destructors
  // would delete them.
  other.serialized_packet.packet = nullptr;
  other.serialized_packet.retransmittable_frames = nullptr;
  other.serialized_packet.sent_packet_info = nullptr;
}

QueuedPacket& QueuedPacket::operator=(QueuedPacket&& other) noexcept {
  // On a self-move, Free would delete the packet and clear the very pointers about to be copied.
  if (this != &other) {
    // Releases what this object held before its pointers are overwritten; otherwise that would
    // leak.
    Free();
    serialized_packet = other.serialized_packet;
    encryption_level = other.encryption_level;
    transmission_type = other.transmission_type;
    old_packet_number = other.old_packet_number;
    other.serialized_packet.packet = nullptr;
    other.serialized_packet.retransmittable_frames = nullptr;
    other.serialized_packet.sent_packet_info = nullptr;
  }
  return *this;
}

QueuedPacket::~QueuedPacket() { Free(); }

// The local unique_ptrs take the three objects and delete them on return, after the fields are
// cleared. A second call, or one on a moved-from packet, finds null pointers and deletes nothing.
void QueuedPacket::Free() {
  std::unique_ptr<QuicEncryptedPacket> packet(serialized_packet.packet);
  std::unique_ptr<RetransmittableFrames> frames(serialized_packet.retransmittable_frames);
  std::unique_ptr<SentPacketInfo> info(serialized_packet.sent_packet_info);
  serialized_packet.packet = nullptr;
  serialized_packet.retransmittable_frames = nullptr;
  serialized_packet.sent_packet_info = nullptr;
}

// Members are built in the header's declaration order, not in the order of this list. The framer
// comes before helper_, and the sent packet manager before perspective_, so both are given the
// parameters instead of the members. The packet generator relies on framer_ and random_generator_
// being declared ahead of it. The writer factory receives |this| while most members are still
// unbuilt.
QuicConnection::QuicConnection(QuicConnectionId connection_id, IPEndPoint address,
                               QuicConnectionHelperInterface* helper,
                               const QuicPacketWriterFactory& writer_factory, bool owns_writer,
                               Perspective perspective, bool is_large_initial_window,
                               const QuicVersionVector& supported_versions)
    : framer_(supported_versions, helper->GetClock()->ApproximateNow(), perspective),
      helper_(helper),
      writer_(writer_factory.Create(this)),
      owns_writer_(owns_writer),
      clock_(helper->GetClock()),
      random_generator_(helper->GetRandomGenerator()),
      connection_id_(connection_id),
      peer_address_(address),
      received_packet_manager_(&stats_),
      packet_generator_(connection_id, &framer_, random_generator_, this),
      idle_network_timeout_(QuicTime::Delta::Infinite()),
      overall_connection_timeout_(QuicTime::Delta::Infinite()),
      time_of_last_received_packet_(clock_->ApproximateNow()),
      time_of_last_sent_new_packet_(clock_->ApproximateNow()),
      sent_packet_manager_(perspective, clock_, &stats_, kCubic, kNack, is_large_initial_window),
      perspective_(perspective) {
  // The constructor runs for each connection, possibly on several loop threads at once, but the
  // switch is to be registered once per process.
  static std::once_flag register_packet_history;
  std::call_once(register_packet_history,
                 [] { RegisterPacketHistorySwitch(&SetPacketHistoryEnabled); });
  // The layer is still 0 here, so the prefix reads "L0" until set_layer is called.
  UpdateLogPrefix();

  // The alarms in this order; the generator (a member) is built between
  // the first eight and the FEC alarm.
  ack_alarm_.reset(MakeAlarm("ack_alarm",
                             new ConnectionAlarmDelegate<&QuicConnection::OnAckAlarm>(this)));
  retransmission_alarm_.reset(MakeAlarm(
      "retransmission_alarm_",
      new ConnectionAlarmDelegate<&QuicConnection::OnRetransmissionTimeout>(this)));
  send_alarm_.reset(MakeAlarm(
      "send_alarm_", new ConnectionAlarmDelegate<&QuicConnection::OnSendAlarm>(this)));
  // Runs the same action as the send alarm; the two are separate so that each can be set on its
  // own.
  resume_writes_alarm_.reset(MakeAlarm(
      "resume_writes_alarm_", new ConnectionAlarmDelegate<&QuicConnection::OnSendAlarm>(this)));
  timeout_alarm_.reset(MakeAlarm(
      "timeout_alarm_", new ConnectionAlarmDelegate<&QuicConnection::CheckForIdleTimeout>(this)));
  overall_alarm_.reset(MakeAlarm(
      "overall_alarm_",
      new ConnectionAlarmDelegate<&QuicConnection::CheckForOverallTimeout>(this)));
  ping_alarm_.reset(
      MakeAlarm("ping_alarm_", new ConnectionAlarmDelegate<&QuicConnection::SendPing>(this)));
  mtu_discovery_alarm_.reset(MakeAlarm(
      "mtu_discovery_alarm_", new ConnectionAlarmDelegate<&QuicConnection::DiscoverMtu>(this)));
  // fec_alarm_ is declared after packet_generator_, so it is destroyed first and its delegate's
  // pointer does not outlive the generator.
  fec_alarm_.reset(MakeAlarm("fec_alarm_", new FecAlarmDelegate(&packet_generator_)));

  // The framer may build a truncated ACK only with an entropy calculator.
  framer_.set_visitor(this);
  framer_.set_received_entropy_calculator(&received_packet_manager_);
  stats_.connection_creation_time = clock_->ApproximateNow();
  sent_packet_manager_.SetNetworkChangeVisitor(this);
  // Starts from 1000 bytes for a server or 1350 for a client, lowered where the writer's limit for
  // the peer is smaller. This needs writer_ and peer_address_ to be set.
  packet_generator_.SetMaxPacketLength(
      LimitMaxPacketSize(perspective == IS_SERVER ? kDefaultServerMaxPacketLength
                                                  : kDefaultClientMaxPacketLength),
      /*force=*/false);
  sent_entropy_manager_.set_connection_id(connection_id_);
  VLOG(1) << log_prefix_ << "Created connection with connection_id: " << connection_id_;
}

QuicConnection::~QuicConnection() {
  // Runs before any member is destroyed, so member destructors must not use writer_. When the
  // writer is not owned, it is left alone.
  if (owns_writer_) delete writer_;
  // The queued packets, the undecryptable queue, the FEC groups, the close
  // packet and the alarms are owning members.
}

// Returns a raw pointer that the constructor puts straight into a unique_ptr member. It reads
// helper_, perspective_ and connection_id_, so it can run only once those are initialized.
QuicAlarm* QuicConnection::MakeAlarm(const char* name, QuicAlarm::Delegate* delegate) {
  return helper_->CreateAlarm(name, perspective_ == IS_CLIENT, connection_id_, delegate);
}

void QuicConnection::set_layer(int32_t layer) {
  layer_ = layer;
  // The prefix is a stored string, so it would keep showing the old layer without this.
  UpdateLogPrefix();
}

// A client with connection id 42 on layer 1 gets "Client: 42 L1 ", with the trailing space so that
// log text can follow directly.
void QuicConnection::UpdateLogPrefix() {
  log_prefix_ = (perspective_ == IS_CLIENT ? "Client: " : "Server: ") +
                std::to_string(connection_id_) + " L" + std::to_string(layer_) + " ";
}

void QuicConnection::OnAckAlarm() {
  VLOG(1) << connection_id_ << " L" << layer_;
  SendAck();
}

void QuicConnection::OnSendAlarm() {
  const bool blocked = writer_->IsWriteBlocked();
  VLOG(1) << " Delay send alarm expired ,connection Id=" << connection_id_
          << " writer is blocked or not: " << (blocked ? 1 : 0);
  // With the writer blocked, the expiry does nothing and the alarm is not set again here. Writing
  // resumes when OnCanWrite is called through QuicBlockedWriterInterface.
  if (!blocked) OnCanWrite();
}

}  // namespace net
