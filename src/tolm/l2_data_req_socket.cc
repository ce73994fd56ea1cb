/*
 * Sends layer-two packets as framed records on a layer-one stream and, in the gateway modes, reads
 * such records and forwards them to the relay. write numbers and frames a packet; whatever the
 * stream does not take is kept as one pending record, which blocks further writes until
 * dataSendCanWriteCb has flushed it and woken the low port. On the reading side onRead feeds
 * udpSequence, which passes whole packets to L2DataUdpProcess. Forwarding waits for
 * relay_enabled_, which the constructor sets in RYL_BGW and EnableRelayForward sets later in
 * RYL_FGW.
 */
#include "tolm/l2_data_req_socket.h"

#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/logging.h"
#include "engine/registered_parameters.h"
#include "quic/core/framed_record.h"
#include "tolm/tolm_socket_node.h"
#include "transport/quic_engine.h"
#include "transport/ryl_quic_socket_system.h"
#include "transport/ryl_relay_if.h"

namespace net {
namespace {

// The slave bits 28 to 30 of a host id.
constexpr uint32_t kHostIdMask = 0x8FFFFFFF;
// A layer-two packet carries its connection id at bytes 1 to 8.
constexpr int32_t kConnectionIdEnd = 9;

// Copying with memcpy allows the odd offsets 1 and 5 used below, where a direct 32-bit load could
// be misaligned. The value comes out in the machine's own byte order.
uint32_t Load32(const char* at) {
  uint32_t value;
  memcpy(&value, at, sizeof(value));
  return value;
}

uint64_t Load64(const char* at) {
  uint64_t value;
  memcpy(&value, at, sizeof(value));
  return value;
}

std::string Hex(const char* data, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 3);
  for (size_t i = 0; i < length; ++i) {
    // The unsigned cast matters: a byte of 0x80 or above could be a negative char, and its shift
    // would index before kDigits. Each byte gives three characters, so 0x1f becomes "1f" and a
    // space.
    const auto byte = static_cast<unsigned char>(data[i]);
    out += kDigits[byte >> 4];
    out += kDigits[byte & 15];
    out += ' ';
  }
  return out;
}

}  // namespace

// ------------------------------------------------------------ forwarding

L2DataUdpProcess::L2DataUdpProcess(QuicEngine* engine, L2DataReqSocket* owner)
    : quic_engine_(engine), owner_(owner) {}

void L2DataUdpProcess::AcceptParsedPacket(uint32_t /*stream_id*/,
                                          std::unique_ptr<udpPacket> packet) {
  ProcessAndForwardPacket(*packet);
}

// Each path returns true, drops included, and AcceptParsedPacket ignores the result, so one
// refused record does not stop the records behind it.
bool L2DataUdpProcess::ProcessAndForwardPacket(const udpPacket& packet) {
  if (oxa::param::system_relay_enabled().value() == 0) return true;
  RylQuicSocketSystem* system = quic_engine_->container();
  const int32_t mode = system->WorkMode();
  tolmSocketNode* node = owner_->node();
  const uint64_t connection_id = node->connection_id();
  // The host this gateway verified for the connection: a back gateway's
  // connection ids carry it in network byte order, so the raw high word
  // would name another host.
  const uint32_t own_host = node->verified_host_id() & kHostIdMask;
  // An empty record is dropped silently; the check below would log it as an error.
  if (packet.length == 0) return true;
  if (packet.length < kConnectionIdEnd) {
    LOG(ERROR) << "L2DataUdpProcess::ProcessAndForwardPacket record of " << packet.length
               << " bytes carries no layer-two connection id, dropped, connectionId="
               << connection_id << " on " << system->GetModeName();
    return true;
  }
  uint32_t host;
  uint32_t target;
  // On RYL_FGW both ids come from the packet: bytes 1 to 4 name the target and bytes 5 to 8 the
  // sending host. Otherwise bytes 5 to 8 name the target, and the sender is the host verified for
  // the connection.
  if (mode == RYL_FGW) {
    target = Load32(packet.data + 1);
    host = Load32(packet.data + 5);
  } else {
    host = own_host;
    target = Load32(packet.data + 5);
  }
  VLOG(1) << "xxxx  data:" << Hex(packet.data, static_cast<size_t>(packet.length));
  VLOG(1) << "L2DataUdpProcess::ProcessAndForwardPacket hostID = " << host << " targetID "
          << target;
  // A device names its own host in the packets it sends; one that names
  // another would pass its packets off as that host's.
  if (mode == RYL_FGW && (host & kHostIdMask) != own_host) {
    LOG(ERROR) << "L2DataUdpProcess::ProcessAndForwardPacket refused a record naming host "
               << host << " target " << target << " on connectionId=" << connection_id;
    return true;
  }
  if (oxa::param::system_DumpAllL2Data().value() != 0) {
    LOG(INFO) << "\t\t\t L2Packet L2(recv):\t" << Load64(packet.data + 1) << "\t seq:" << packet.seq
              << " \tStream:" << owner_->stream_id() << "\t len:" << packet.length << " \t "
              << system->GetModeName();
  }
  RylRelayIf* relay = quic_engine_->relay_if();
  if (relay == nullptr) {
    LOG(ERROR) << "L2DataUdpProcess::ProcessAndForwardPacket no relay, record dropped, "
                  "connectionId="
               << connection_id;
    return true;
  }
  // The record goes whole, head included.
  std::string record(packet.header, UDP_PACKET_HEADSIZE);
  record.append(packet.data, static_cast<size_t>(packet.length));
  // The stream a record arrived on decides how it travels on: kDataReqStream keeps stream
  // delivery, the other one goes out as a datagram.
  if (owner_->stream_id() == tolmSocketNode::kDataReqStream) {
    relay->sendStream(host, target, record.data(), record.size());
  } else {
    relay->sendDatagram(host, target, record.data(), record.size());
  }
  return true;
}

// ------------------------------------------------------------ the socket

L2DataReqSocket::L2DataReqSocket(tolmSocketNode* node, QuicEngine* engine,
                                 QuicStreamId stream_id)
    : stream_id_(stream_id),
      node_(node),
      quic_engine_(engine),
      relay_enabled_(engine != nullptr && engine->container()->WorkMode() == RYL_BGW),
      forwarder_(std::make_unique<L2DataUdpProcess>(engine, this)),
      reader_(std::make_unique<udpSequence>(WorkMode(), stream_id, forwarder_.get())) {}

// The stream belongs to its session, which may already be gone: the node's
// reset, which every owner runs while its session lives, releases it.
L2DataReqSocket::~L2DataReqSocket() = default;

int32_t L2DataReqSocket::WorkMode() const {
  return quic_engine_ != nullptr ? quic_engine_->container()->WorkMode() : UE_MODE;
}

const char* L2DataReqSocket::ModeName() const {
  return RylQuicSocketSystem::GetModeName(WorkMode());
}

bool L2DataReqSocket::has_pending() const {
  // write, ContinuePending and reset change has_pending_ under this lock, so reading it takes the
  // lock too.
  oxa::NamedAutoLock lock(lock_, __func__, __FILE__);
  return has_pending_;
}

void L2DataReqSocket::bindQuicDataStream(RylQuicDataStream* stream) {
  stream_ = stream;
  stream->SetCanWriteListener(this);
}

void L2DataReqSocket::ForgetStream(QuicStreamId stream_id) {
  if (stream_id == stream_id_) stream_ = nullptr;
}

void L2DataReqSocket::setHostId(uint32_t host_id, uint32_t target_id) {
  host_id_ = host_id;
  target_id_ = target_id;
  LOG(INFO) << "L2DataReqSocket::setHostId on " << ModeName() << " hostId:" << host_id
            << " targetId:" << target_id;
}

// Returns -1 when an earlier record is still pending, with nothing of this packet taken. Otherwise
// it returns length, even if the stream accepted only part or there is no stream, because the
// remainder is kept in pending_ and the caller must not send the packet again.
int32_t L2DataReqSocket::write(base::WeakPtr<L2SendWakeTargetIf> low_port,
                               uint64_t connection_id, int32_t fd, const char* data,
                               int32_t length) {
  VLOG(1) << "L2DataReqSocket::write";
  if (stream_ == nullptr) {
    LOG(ERROR) << "L2DataReqSocket::write error: stream is not created ,connection="
               << connection_id << " slave index: " << ((connection_id >> 60) & 7);
  }
  // Stored before the pending check, so a caller that is turned away is still the one
  // dataSendCanWriteCb wakes.
  last_fd_ = fd;
  low_port_ = std::move(low_port);
  uint32_t sequence;
  size_t taken = 0;
  const size_t total = static_cast<size_t>(length) + UDP_PACKET_HEADSIZE;
  {
    oxa::NamedAutoLock lock(lock_, __func__, __FILE__);
    // Tested before a number is assigned, so a refused packet leaves no gap in the sequence.
    if (has_pending_) {
      VLOG(1) << "L2DataReqSocket::write packet is blocked";
      return -1;
    }
    uint8_t head[UDP_PACKET_HEADSIZE];
    sequence = sequence_;
    // The low port bounds packets far below a record's limit.
    CHECK(EncodeFramedRecordHead(static_cast<size_t>(length), sequence, head));
    ++sequence_;
    if (stream_ != nullptr) {
      struct iovec pieces[3] = {
          {head, 4}, {head + 4, 4}, {const_cast<char*>(data), static_cast<size_t>(length)}};
      // A negative result counts as nothing taken. Cast directly to size_t it would become a huge
      // value, and the record would be lost instead of kept as pending.
      taken = static_cast<size_t>(std::max(0, stream_->sendData(pieces, 3)));
    }
    if (oxa::param::system_DumpAllL2Data().value() != 0 && length >= kConnectionIdEnd) {
      LOG(INFO) << "\t\t\t L2Packet L2(send):\t" << Load64(data + 1) << "\t seq:" << sequence
                << " \tStream:" << stream_id_ << "\t len:" << total << " \t " << ModeName()
                << " \t L1: " << node_->connection_id();
    }
    // The whole record is stored with an offset, which may even fall inside the head. A 100-byte
    // packet makes 108 bytes; if the stream took 50, pending_offset_ is 50 and 58 bytes remain.
    if (taken < total) {
      pending_.assign(reinterpret_cast<const char*>(head), UDP_PACKET_HEADSIZE);
      pending_.append(data, static_cast<size_t>(length));
      pending_offset_ = taken;
      has_pending_ = true;
      VLOG(1) << "L2DataReqSocket::write packet on stream buffer queue,wait send result notify "
              << ModeName() << " ,pending " << (total - taken);
    }
  }
  if (WorkMode() == UE_MODE) {
    VLOG(1) << "UE L2DataReqSocket::write ,dump:seq " << sequence << " send datalen is "
            << taken;
    VLOG(2) << "UE L2DataReqSocket::write ,dump:len " << length << " seq " << sequence
            << " :data" << Hex(data, static_cast<size_t>(length));
  }
  return length;
}

// True means nothing is left to send, including when nothing was pending; false means the stream
// is missing or took only part. With 108 bytes pending at offset 50, a send of 30 moves the offset
// to 80 and returns false.
bool L2DataReqSocket::ContinuePending() {
  oxa::NamedAutoLock lock(lock_, __func__, __FILE__);
  if (!has_pending_) return true;
  if (stream_ == nullptr) return false;
  VLOG(1) << "L2DataReqSocket::write blocked and process can write and begin to send";
  const size_t left = pending_.size() - pending_offset_;
  struct iovec piece = {pending_.data() + pending_offset_, left};
  const size_t taken = static_cast<size_t>(std::max(0, stream_->sendData(&piece, 1)));
  VLOG(1) << "L2DataReqSocket::write blocked and process can write and send data size:datalen="
          << left << " ret=" << taken;
  pending_offset_ += taken;
  if (pending_offset_ < pending_.size()) return false;
  pending_.clear();
  pending_offset_ = 0;
  has_pending_ = false;
  VLOG(1) << "L2DataReqSocket::write blocked is release";
  return true;
}

void L2DataReqSocket::dataSendCanWriteCb(QuicStreamId /*stream_id*/) {
  // The low port is woken only once the pending record is completely out, since an earlier write
  // would just get -1 again. ContinuePending has released lock_ by then, so the wake may lead
  // straight back into write.
  if (!ContinuePending()) return;
  // The pointer is weak, so a low port that was destroyed while the record waited reads as null
  // here.
  L2SendWakeTargetIf* low_port = low_port_.get();
  if (low_port == nullptr) return;
  // The slave index is bits 60 to 62 of the layer-one connection id: an id starting 0x3 gives
  // slave 3. A device uses 0.
  const int32_t slave =
      WorkMode() == UE_MODE ? 0 : static_cast<int32_t>((node_->connection_id() >> 60) & 7);
  low_port->SendWakeUpBlockedReq(slave);
}

void L2DataReqSocket::onRead(RylQuicDataStream* stream, int /*count*/) {
  const int32_t mode = WorkMode();
  VLOG(1) << "L2DataReqSocket::onRead on " << ModeName() << " connectionId "
          << node_->connection_id();
  if (mode == RYL_FGW || mode == RYL_BGW) {
    // Returning without reading leaves the bytes in the stream, where EnableRelayForward finds
    // them.
    if (!relay_enabled_) {
      LOG(WARNING) << "L2DataReqSocket::onRead"
                   << " hasn't register relay and give up to read quic data,connectionId "
                   << node_->connection_id();
      return;
    }
    ReadForward(stream);
    return;
  }
  // A device never reads these streams, but left unread the bytes would
  // hold the connection's flow-control credit and stall every stream.
  if (!logged_client_read_) {
    logged_client_read_ = true;
    LOG(ERROR) << "L2DataReqSocket::onRead source error";
  }
  stream->MarkConsumed(static_cast<int>(stream->sequencer()->NumBytesCanRead()));
}

// Works in two passes: first everything the stream has is moved into reader_, then it is cut into
// records. An unfinished record stays in reader_ until more bytes arrive.
void L2DataReqSocket::ReadForward(RylQuicDataStream* stream) {
  for (int piece_number = 1;; ++piece_number) {
    auto block = std::make_unique<char[]>(kReadPieceSize);
    struct iovec into = {block.get(), kReadPieceSize};
    const int read = stream->readData(&into, 1);
    VLOG(2) << "L2DataReqSocket::onRead cnt=" << piece_number << " len=" << read << " on "
            << ModeName();
    if (read <= 0) break;
    reader_->put_data_in(std::move(block), static_cast<size_t>(read));
  }
  for (;;) {
    const UdpParseResult result = reader_->doParse(node_->connection_id());
    // The packet has already been forwarded from within doParse, so records ahead of a framing
    // error still reach the relay.
    if (result == UdpParseResult::kPacket) continue;
    if (result == UdpParseResult::kError) {
      // The stream cannot be resynchronised and cannot be reopened on a
      // live connection: the device reconnects.
      stream->CloseConnection(QUIC_INVALID_STREAM_DATA);
    }
    break;
  }
}

void L2DataReqSocket::EnableRelayForward() {
  // Enabling this in a client mode aborts the process, because a client never forwards.
  CHECK((quic_engine_->container()->WorkMode() == RYL_FGW) ||
        (quic_engine_->container()->WorkMode() == RYL_BGW));
  relay_enabled_ = true;
  RylQuicDataStream* stream = node_->GetStream(stream_id_);
  // Bytes that arrived while forwarding was off are read now, as their arrival was already
  // signalled and no new one may follow.
  if (stream != nullptr) onRead(stream, 0);
}

void L2DataReqSocket::reset(uint64_t connection_id) {
  LOG(INFO) << "L2DataReqSocket::reset stream " << stream_id_ << " connectionId=" << connection_id;
  // RYL_BGW keeps the flag its constructor set; on RYL_FGW, EnableRelayForward has to be called
  // again before anything is forwarded.
  if (WorkMode() == RYL_FGW) relay_enabled_ = false;
  if (stream_ != nullptr) stream_->SetCanWriteListener(nullptr);
  stream_ = nullptr;
  logged_client_read_ = false;
  // A new sequence forgets a half-read record, so the next stream is parsed from the head of its
  // first record. The forwarder is reused.
  reader_ = std::make_unique<udpSequence>(WorkMode(), stream_id_, forwarder_.get());
  oxa::NamedAutoLock lock(lock_, "L2DataReqSocket::clearUdpBlockingList", __FILE__);
  // The rest of an old record must not go out on the next stream, where the peer would take it for
  // a record head. Clearing has_pending_ also lets write accept packets again.
  pending_.clear();
  pending_offset_ = 0;
  has_pending_ = false;
}

}  // namespace net
