/*
 * Frames control indications on a connection's stream and routes each complete one by work mode.
 * OnDataArrived() drains the stream into the reader, then steps doParse() until it runs short; a
 * complete frame comes back synchronously through Deliver(), which picks the gateway or the client
 * path. Gateways pass frames to the relay or the server endpoint, other modes look up a registered
 * handler. SendCtrlIndication() builds the same frame layout for the way out. A framing error is
 * final until Reset(), and the handler map is the one piece of state here used under a lock.
 */
#include "tolm/ctrl_indication_dispatch.h"

#include <arpa/inet.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "base/logging.h"
#include "quic/core/quic_protocol.h"
#include "quic/session/ryl_quic_data_stream.h"
#include "tolm/tolm_socket_node.h"
#include "transport/quic_engine.h"
#include "transport/ryl_quic_socket_system.h"
#include "transport/ryl_relay_if.h"

namespace net {
namespace {

constexpr size_t kReadBlock = 1500;
// The add-multi-host record: host id, slave count, eight slave directions.
constexpr size_t kAddMultiHostRecord = 16;
// Slave index bits of a host id; a connection's own host id is the master's.
constexpr uint32_t kSlaveBits = 0x7u << 28;

// memcpy reads at any alignment and keeps the host's byte order, so this yields little-endian
// values on a little-endian CPU.
uint16_t Le16(const char* p) {
  uint16_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}
uint32_t Le32(const char* p) {
  uint32_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

}  // namespace

// Returns string literals, so a caller may keep the pointer. An unlisted type gives the text
// "NULL", not a null pointer, so the result can be streamed to a log.
const char* CtrlIndicationTypeName(int type) {
  switch (type) {
    case 64: return "RYL_CONTROL_IND_AUTH_L2_REQ/RYL_CONTROL_IND_AUTH_L2_RESP";
    case 65: return "RYL_CONTROL_IND_HOST_PROHIBITED";
    case 66: return "RYL_CONTROL_ADD_MULTIHOST_REQ";
    case 67: return "RYL_CONTROL_ADD_MULTIHOST_RSP";
    case 68: return "RYL_CONTROL_IND_DEVICE_INFO_REQ";
    case 69: return "RYL_CONTROL_IND_DEVICE_INFO_RESP";
    case 70: return "RYL_CONTROL_IND_AUTH_L2_CONNECTION";
    case 71: return "RYL_CONTROL_IND_APPSERVER_L2_RESTART";
    case 72: return "RYL_CONTROL_IND_APPSERVER_KEEP_ALIVE";
    case 80: return "RYL_CONTROL_IND_STOP_L1_BYPASS";
    case 81: return "RYL_CONTROL_IND_RELAY_NOTIFY_MSG";
    default: return "NULL";
  }
}

// --- Reader ---

CtrlIndPacketSequence::CtrlIndPacketSequence(FrameSink deliver, void* context)
    : deliver_(deliver), context_(context) {}

// Takes over the block; |length| is its filled part, which may be less than the allocation.
void CtrlIndPacketSequence::put_data_in(std::unique_ptr<char[]> block, size_t length) {
  blocks_.put_data_in(std::move(block), length);
}

// Handles at most one frame per call and keeps its place in frame_ and data_read_ between calls.
// With a 5-byte payload of which 3 are buffered, the first call takes the head and 3 bytes and
// returns kProgress, the next returns kNeedMore, and once the last 2 arrive a call delivers the
// frame.
CtrlIndPacketSequence::Step CtrlIndPacketSequence::doParse() {
  if (frame_ == nullptr) {
    // The head is taken whole or not at all, so a partial one stays buffered for a later call.
    if (blocks_.buffered_bytes() < kHeadSize) return Step::kNeedMore;
    char head[kHeadSize];
    blocks_.read_char(head, kHeadSize);
    const uint16_t length = Le16(head);
    // A smaller length would make data_length wrap round to a large value below. Frames carry no
    // marker to resynchronise on, so the buffered bytes go too.
    if (length < kMinLength) {
      LOG(ERROR) << "CtrlIndPacketSequence::doParse len check error, len=" << length
                 << ", dropped " << blocks_.buffered_bytes() << " buffered bytes";
      blocks_.clear();
      return Step::kFramingError;
    }
    auto frame = std::make_unique<Frame>();
    frame->head.length = length;
    frame->head.target_host_id = Le32(head + 2);
    frame->head.host_id = Le32(head + 6);
    frame->head.type = static_cast<uint8_t>(head[10]);
    frame->head.data_length = static_cast<uint16_t>(length - kMinLength);
    // The extra byte keeps the buffer non-empty for a zero-length payload and, as make_unique
    // zeroes the array, leaves a zero after the data.
    frame->data = std::make_unique<char[]>(frame->head.data_length + 1u);
    frame->head.data = frame->data.get();
    VLOG(1) << "CtrlIndPacketSequence::doParse head read len: " << length
            << " indication-type:" << static_cast<int>(frame->head.type);
    frame_ = std::move(frame);
    data_read_ = 0;
  }
  const size_t wanted = frame_->head.data_length - data_read_;
  const size_t take = std::min(wanted, blocks_.buffered_bytes());
  // An empty payload has wanted == 0 and must fall through, or its frame would never be delivered.
  if (take == 0 && wanted != 0) return Step::kNeedMore;
  data_read_ += blocks_.read_char(frame_->data.get() + data_read_, take);
  VLOG(1) << "CtrlIndPacketSequence::doParse last_packet_offset_=" << data_read_
          << " user_data_len=" << frame_->head.data_length;
  if (data_read_ < frame_->head.data_length) return Step::kProgress;
  // frame_ is emptied before the callback, so the reader already stands at the next head while it
  // runs. |done| owns the payload, so frame.data is good only until deliver_ returns.
  std::unique_ptr<Frame> done = std::move(frame_);
  data_read_ = 0;
  deliver_(context_, done->head);
  return Step::kProgress;
}

// --- Dispatcher ---

CtrlIndicationHandleDispatch::CtrlIndicationHandleDispatch(tolmSocketNode* node,
                                                           QuicEngine* engine)
    : node_(node),
      quic_engine_(engine),
      reader_(std::make_unique<CtrlIndPacketSequence>(&CtrlIndicationHandleDispatch::Deliver,
                                                      this)) {}

CtrlIndicationHandleDispatch::~CtrlIndicationHandleDispatch() = default;

// Without an engine the dispatcher counts as a UE, so its frames take the client path.
int32_t CtrlIndicationHandleDispatch::WorkMode() const {
  return quic_engine_ != nullptr ? quic_engine_->container()->WorkMode() : UE_MODE;
}

const char* CtrlIndicationHandleDispatch::ModeName() const {
  return RylQuicSocketSystem::GetModeName(WorkMode());
}

// A second registration for a type is logged but still replaces the first. A null handler leaves
// an entry that dispatch treats as unregistered.
void CtrlIndicationHandleDispatch::RegisterIndicationHandle(
    int32_t type, std::shared_ptr<UeCtrlIndicationHandler> handler) {
  std::lock_guard<std::mutex> lock(handlers_lock_);
  auto& entry = handlers_[type];
  if (entry != nullptr) {
    LOG(WARNING) << " accessLog Indication:CtrlIndicationHandleDispatch::RegisterIndicationHandle "
                    "warning ,indication "
                 << type << " has reigistered on " << ModeName();
  }
  entry = std::move(handler);
}

// The pointer is compared so that a late call for a replaced handler leaves its successor in
// place: if B has replaced A, unregistering A finds B and does nothing.
void CtrlIndicationHandleDispatch::UnregisterIndicationHandle(
    int32_t type, const UeCtrlIndicationHandler* handler) {
  std::lock_guard<std::mutex> lock(handlers_lock_);
  auto it = handlers_.find(type);
  if (it != handlers_.end() && it->second.get() == handler) handlers_.erase(it);
}

void CtrlIndicationHandleDispatch::SendCtrlIndication(uint32_t host_id, uint32_t target_host_id,
                                                      uint8_t type, const char* data,
                                                      int32_t length) {
  LOG(INFO) << " accessLog Indication:SendCtrlIndication ready to send on:" << ModeName()
            << " host=" << host_id << " targetHost=" << target_host_id
            << " type= " << CtrlIndicationTypeName(type) << " datalen=" << length;
  // Checked before |length| is cast to an unsigned size and to the 16-bit frame length. A null
  // |data| is accepted with length 0.
  if (length < 0 || length > kMaxDataLength || (length > 0 && data == nullptr)) {
    LOG(ERROR) << "CtrlIndicationHandleDispatch::SendCtrlIndication type "
               << CtrlIndicationTypeName(type) << " (" << static_cast<int>(type)
               << ") datalen=" << length << " refused, nothing sent";
    return;
  }
  // Reset() leaves stream_ null; an indication sent in that state is dropped, not queued.
  if (stream_ == nullptr) {
    LOG(WARNING) << "CtrlIndicationHandleDispatch::SendCtrlIndication warning, no stream: host="
                 << host_id << " targetHost=" << target_host_id
                 << " type=" << CtrlIndicationTypeName(type) << " datalen=" << length
                 << ", not sent";
    return;
  }
  // One buffer, one write: the stream's buffering keeps the frame whole.
  std::string frame(CtrlIndPacketSequence::kHeadSize + static_cast<size_t>(length), '\0');
  // The length field counts the payload plus kMinLength, which doParse() subtracts again. On the
  // wire the target comes before the sender.
  const uint16_t frame_length = static_cast<uint16_t>(length + CtrlIndPacketSequence::kMinLength);
  memcpy(&frame[0], &frame_length, 2);
  memcpy(&frame[2], &target_host_id, 4);
  memcpy(&frame[6], &host_id, 4);
  frame[10] = static_cast<char>(type);
  if (length > 0) memcpy(&frame[CtrlIndPacketSequence::kHeadSize], data, length);
  stream_->WriteOrBufferData(frame.data(), frame.size());
}

// Empties the stream first and parses afterwards. With 4000 bytes waiting, full reads give 1500,
// 1500 and 1000, and the short one ends the loop; with 3000, a third read that returns nothing
// does.
void CtrlIndicationHandleDispatch::OnDataArrived(RylQuicDataStream* stream) {
  for (;;) {
    // Each read needs a fresh block, since the reader takes ownership of the one it is given.
    auto block = std::make_unique<char[]>(kReadBlock);
    struct iovec iov = {block.get(), kReadBlock};
    const int n = stream->readData(&iov, 1);
    if (n <= 0) break;
    if (framing_failed_) continue;  // the connection is closing: read off, dropped
    VLOG(1) << "CtrlIndPacketSequence::doParse on " << ModeName()
            << " connectionId=" << node_->connection_id() << " dataLen=" << n;
    reader_->put_data_in(std::move(block), static_cast<size_t>(n));
    if (static_cast<size_t>(n) < kReadBlock) break;
  }
  if (framing_failed_) return;
  for (;;) {
    CtrlIndPacketSequence::Step step = reader_->doParse();
    if (step == CtrlIndPacketSequence::Step::kProgress) continue;
    if (step == CtrlIndPacketSequence::Step::kFramingError) {
      // Set before CloseConnection(), so data that still arrives is read off without being parsed.
      framing_failed_ = true;
      LOG(ERROR) << "CtrlIndicationHandleDispatch connectionId=" << node_->connection_id()
                 << ": framing lost on stream 2, closing the connection";
      stream->CloseConnection(QUIC_INVALID_STREAM_DATA);
    }
    return;
  }
}

// Runs inside doParse(), with |self| being the context given to the reader at construction. The
// mode is looked up again for each frame.
void CtrlIndicationHandleDispatch::Deliver(void* self, const CtrlIndicationFrame& frame) {
  auto* dispatch = static_cast<CtrlIndicationHandleDispatch*>(self);
  LOG(INFO) << "accessLog Indication: indication=" << CtrlIndicationTypeName(frame.type)
            << " conn_id=" << dispatch->node_->connection_id() << " host=" << frame.host_id
            << " target_host=" << frame.target_host_id << " on " << dispatch->ModeName()
            << " packet_len=" << frame.length;
  const int32_t mode = dispatch->WorkMode();
  if (mode == RYL_FGW || mode == RYL_BGW) {
    dispatch->OnPacketOnGateway(frame);
  } else {
    dispatch->OnPacketOnClientEndPoint(frame);
  }
}

void CtrlIndicationHandleDispatch::OnPacketOnClientEndPoint(const CtrlIndicationFrame& frame) {
  // An application server's layer-one connection id carries its host id in
  // network byte order (the back gateway reads it so).
  const uint32_t word = static_cast<uint32_t>(node_->connection_id() >> 32);
  // The mask clears bits 28 to 30: host word 0x20000005 becomes 5, so a frame addressed to the
  // master matches on a slave's connection. A target of 0 skips the comparison and is accepted on
  // any connection.
  const uint32_t own_host = (WorkMode() == APP_MODE ? ntohl(word) : word) & ~kSlaveBits;
  if (frame.target_host_id != 0 && frame.target_host_id != own_host) {
    LOG(WARNING) << "accessLog Indication: CtrlIndicationHandleDispatch::OnPacketOnClientEndPoint "
                    "indication "
                 << static_cast<int>(frame.type) << " from host=" << frame.host_id
                 << " for target_host=" << frame.target_host_id
                 << " is not for this connection (host " << own_host << "), dropped";
    return;
  }
  std::shared_ptr<UeCtrlIndicationHandler> handler;
  {
    std::lock_guard<std::mutex> lock(handlers_lock_);
    auto it = handlers_.find(frame.type);
    if (it != handlers_.end()) handler = it->second;
  }
  if (handler == nullptr) {
    LOG(WARNING) << "accessLog Indication: CtrlIndicationHandleDispatch::OnPacketOnClientEndPoint "
                    "warning ,indication "
                 << static_cast<int>(frame.type) << " has not been reigistered on " << ModeName();
    return;
  }
  // Called without the lock: a handler replaced meanwhile lives on through
  // |handler| until this call returns.
  const uint64_t pair = (uint64_t{frame.host_id} << 32) | frame.target_host_id;
  handler->Handle(frame.type, pair, frame.data, frame.data_length);
}

void CtrlIndicationHandleDispatch::OnPacketOnGateway(const CtrlIndicationFrame& frame) {
  const uint32_t verified = node_->verified_host_id();
  // The sender id in a frame is only the peer's claim, so it must equal the host id verified for
  // this connection before anything is passed on.
  if (frame.host_id != verified) {
    LOG(ERROR) << "accessLog Indication: gateway dispatch indication "
               << static_cast<int>(frame.type) << " sender=" << frame.host_id
               << " target=" << frame.target_host_id
               << " connectionId=" << node_->connection_id()
               << ": sender is not the connection's host " << verified << ", dropped";
    return;
  }
  if (frame.type == RYL_CONTROL_ADD_MULTIHOST_REQ) {
    // A short request is padded with zeros and a long one cut at 16 bytes, so SendAddMultiHost()
    // gets a full record either way.
    uint8_t record[kAddMultiHostRecord] = {};
    memcpy(record, frame.data, std::min<size_t>(frame.data_length, sizeof(record)));
    RylQuicSeverEndPointIf* endpoint =
        quic_engine_ != nullptr ? quic_engine_->server_endpoint() : nullptr;
    if (endpoint == nullptr) {
      LOG(ERROR) << "CtrlIndicationHandleDispatch: no server endpoint for the add-multi-host "
                    "request of connectionId="
                 << node_->connection_id();
      return;
    }
    endpoint->SendAddMultiHost(node_->connection_id(), record);
    return;
  }
  RylRelayIf* relay = quic_engine_ != nullptr ? quic_engine_->relay_if() : nullptr;
  if (relay == nullptr) {
    LOG(ERROR) << "CtrlIndicationHandleDispatch: no relay for indication "
               << CtrlIndicationTypeName(frame.type) << " of connectionId="
               << node_->connection_id() << ", dropped";
    return;
  }
  // A notify message goes to the relay as bare payload, without sender, target or type.
  if (frame.type == RYL_CONTROL_IND_RELAY_NOTIFY_MSG) {
    relay->SendRelayNotifyMsg(frame.data, frame.data_length);
    return;
  }
  relay->SendCtrlIndication(verified, frame.target_host_id, frame.type, frame.data,
                            frame.data_length);
}

// Prepares for another stream: the new reader drops any half-read frame, which bytes from a
// different stream could not complete, and clearing framing_failed_ lets parsing resume.
// Registered handlers stay.
void CtrlIndicationHandleDispatch::Reset() {
  reader_ = std::make_unique<CtrlIndPacketSequence>(&CtrlIndicationHandleDispatch::Deliver, this);
  stream_ = nullptr;
  framing_failed_ = false;
}

}  // namespace net
