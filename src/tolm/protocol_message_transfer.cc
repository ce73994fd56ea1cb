/*
 * Carries typed messages over one stream, each behind a fixed header. On the receiving side
 * OnDataArrived queues the stream's bytes as blocks and calls doParse until it stops delivering;
 * doParse builds one message at a time in message_ and gives it to Deliver, which calls the
 * handlers. On the sending side SendMessageW encodes the same header and writes it with the
 * payload to the node's stream. Handlers registered through the transfer land in the node's
 * sequence, so they hear what that sequence reads. Both sides apply the same payload limit.
 */
#include "tolm/protocol_message_transfer.h"

#include <sys/uio.h>

#include <algorithm>
#include <cstring>

#include "base/logging.h"
#include "quic/core/quic_protocol.h"
#include "quic/session/ryl_quic_data_stream.h"
#include "tolm/tolm_socket_node.h"
#include "transport/quic_engine.h"

namespace net {
namespace {

// The size of one read from the stream.
constexpr size_t kReadBlock = 1500;

// Shifting makes the layout independent of the host's byte order: 300, which is 0x12C, goes out as
// 2C 01 00 00.
void PutLe32(uint32_t value, char* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(value >> (8 * i));
}

uint32_t GetLe32(const char* in) {
  uint32_t value = 0;
  // Starts at the highest byte, so 2C 01 00 00 gives 300 again. The cast to uint8_t keeps a byte
  // of 0x80 or more from being sign-extended over the bits above it.
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(in[i]);
  return value;
}

}  // namespace

void StreamMessageHeader::Encode(char* out) const {
  PutLe32(length, out);
  out[4] = static_cast<char>(check);
  out[5] = static_cast<char>(version);
  out[6] = static_cast<char>(layer);
  out[7] = static_cast<char>(type);
}

StreamMessageHeader StreamMessageHeader::Decode(const char* in) {
  StreamMessageHeader header;
  header.length = GetLe32(in);
  header.check = static_cast<uint8_t>(in[4]);
  header.version = static_cast<uint8_t>(in[5]);
  header.layer = static_cast<uint8_t>(in[6]);
  header.type = static_cast<uint8_t>(in[7]);
  return header;
}

ProtocolMessageSequence::ProtocolMessageSequence() = default;

ProtocolMessageSequence::~ProtocolMessageSequence() = default;

void ProtocolMessageSequence::RegisterProtocolMessageHandler(ProtocolMessageHandler* handler) {
  if (std::find(handlers_.begin(), handlers_.end(), handler) != handlers_.end()) return;
  handlers_.push_back(handler);
}

void ProtocolMessageSequence::UnregisterProtocolMessageHandler(ProtocolMessageHandler* handler) {
  handlers_.erase(std::remove(handlers_.begin(), handlers_.end(), handler), handlers_.end());
}

// Works in two phases: first everything readable is queued, then the queue is parsed. With 3200
// bytes waiting, the reads return 1500, 1500 and 200, and the short one ends the intake.
void ProtocolMessageSequence::OnDataArrived(RylQuicDataStream* stream) {
  for (;;) {
    Block block;
    block.bytes.resize(kReadBlock);
    struct iovec iov = {block.bytes.data(), kReadBlock};
    const int read = stream->readData(&iov, 1);
    if (read <= 0) break;
    put_data_in(block.bytes.data(), static_cast<size_t>(read));
    if (static_cast<size_t>(read) < kReadBlock) break;
  }
  for (;;) {
    const ParseResult result = doParse();
    if (result == ParseResult::kDelivered) continue;
    if (result == ParseResult::kFramingError) {
      stream->CloseConnection(QUIC_INVALID_STREAM_DATA);
    }
    return;
  }
}

void ProtocolMessageSequence::put_data_in(const char* data, size_t length) {
  // An empty block must not enter the queue, because doParse takes a non-empty blocks_ to mean
  // that there are bytes to read.
  if (length == 0) return;
  blocks_.push_back(Block{std::string(data, length), 0});
  buffered_ += length;
  VLOG(1) << "ProtocolMessageSequence::put_data_in" << " len=" << length << " total=" << buffered_
          << " node Cnt: " << blocks_.size();
}

size_t ProtocolMessageSequence::read_char(char* out, size_t length) {
  size_t copied = 0;
  while (copied < length && !blocks_.empty()) {
    Block& block = blocks_.front();
    const size_t take = std::min(length - copied, block.bytes.size() - block.read);
    std::memcpy(out + copied, block.bytes.data() + block.read, take);
    block.read += take;
    copied += take;
    if (block.read == block.bytes.size()) blocks_.pop_front();
  }
  buffered_ -= copied;
  return copied;
}

// message_ holds the state: empty means a header is due, otherwise filled_ says how far the
// message has come. For a 5-byte payload arriving as 6, 4 and 3 bytes, the first call takes
// nothing; the second takes the 8 header bytes, sizes message_ to 13 and brings filled_ to 10; the
// third fills it and delivers.
ProtocolMessageSequence::ParseResult ProtocolMessageSequence::doParse() {
  if (blocks_.empty()) return ParseResult::kNeedMore;
  if (message_.empty()) {
    if (buffered_ < StreamMessageHeader::kSize) {
      VLOG(1) << "ProtocolMessageSequence::doParse no enough data,now left=" << buffered_;
      return ParseResult::kNeedMore;
    }
    char head[StreamMessageHeader::kSize];
    read_char(head, sizeof(head));
    const StreamMessageHeader header = StreamMessageHeader::Decode(head);
    LOG(INFO) << "ProtocolMessageSequence::doParse" << " msg_len=" << header.length
              << " msg_type=" << static_cast<int>(header.type)
              << " msg_check=" << static_cast<int>(header.check)
              << " msg_layer=" << static_cast<int>(header.layer)
              << " msg_version=" << static_cast<int>(header.version);
    // The length comes from the peer, so it is checked before it sizes message_, which therefore
    // never exceeds 8 + 1499 bytes.
    if (header.check != StreamMessageHeader::kCheck ||
        header.length >= StreamMessageHeader::kMaxPayload) {
      LOG(ERROR) << "error parse in " << "ProtocolMessageSequence::doParse";
      InnerReset();
      return ParseResult::kFramingError;
    }
    message_.assign(head, sizeof(head));
    message_.resize(sizeof(head) + header.length);
    filled_ = sizeof(head);
  }
  // A message without payload wants nothing and is delivered in the same call that read its
  // header, so it never waits for further bytes.
  const size_t wanted = message_.size() - filled_;
  if (wanted > 0) {
    const size_t copied = read_char(message_.data() + filled_, wanted);
    if (copied == 0) return ParseResult::kNeedMore;
    filled_ += copied;
  }
  if (filled_ < message_.size()) return ParseResult::kNeedMore;
  // The message leaves the sequence before the handlers run, so that a
  // handler resetting the node cannot free the payload under the others.
  std::string message = std::move(message_);
  // A moved-from string has an unspecified value, and the next call relies on an empty message_ to
  // know that a header is due.
  message_.clear();
  filled_ = 0;
  // Decoded again from the stored bytes, since the header may have been read in an earlier call.
  const StreamMessageHeader header = StreamMessageHeader::Decode(message.data());
  Deliver(header.type, message.data() + StreamMessageHeader::kSize, header.length);
  return ParseResult::kDelivered;
}

void ProtocolMessageSequence::Deliver(uint8_t type, const char* payload, uint32_t length) {
  LOG(INFO) << "ProtocolMessageSequence::OnPacket" << " msg type:" << static_cast<int>(type)
            << " msg hander: " << handlers_.size();
  // A handler may unregister itself or another one during the call: walk a
  // copy, and call only those still registered.
  const std::vector<ProtocolMessageHandler*> handlers = handlers_;
  // A handler registered during this walk is not in the copy and gets its first call with the next
  // message.
  for (ProtocolMessageHandler* handler : handlers) {
    if (std::find(handlers_.begin(), handlers_.end(), handler) == handlers_.end()) continue;
    handler->HandleTransferMessage(type, payload, length);
  }
}

// The four fields change together: a buffered_ left over from dropped blocks would let doParse
// read a header that is not there.
void ProtocolMessageSequence::InnerReset() {
  LOG(INFO) << "ProtocolMessageSequence::InnerReset";
  blocks_.clear();
  message_.clear();
  filled_ = 0;
  buffered_ = 0;
}

// A handler may call this during delivery: the parse loop then finds no blocks and stops.
void ProtocolMessageSequence::Reset() {
  LOG(INFO) << "ProtocolMessageSequence::Reset";
  InnerReset();
}

ProtocolMessageTransfer::ProtocolMessageTransfer(tolmSocketNode* node) : own_node_(node) {
  CHECK(own_node_ != nullptr);
  LOG(INFO) << "ProtocolMessageTransfer::ProtocolMessageTransfer"
            << " connectionId= " << own_node_->connection_id();
}

void ProtocolMessageTransfer::RegisterMessageHandler(ProtocolMessageHandler* handler) {
  own_node_->protocol_message_sequence()->RegisterProtocolMessageHandler(handler);
}

void ProtocolMessageTransfer::UnregisterMessageHandler(ProtocolMessageHandler* handler) {
  own_node_->protocol_message_sequence()->UnregisterProtocolMessageHandler(handler);
}

// True means that the stream was given the message to write or buffer, not that the peer has
// received it.
bool ProtocolMessageTransfer::SendMessageW(uint8_t type, const char* payload, uint32_t length) {
  if (length >= StreamMessageHeader::kMaxPayload) {
    LOG(ERROR) << "ProtocolMessageTransfer::SendMessageW" << " payload too long,msg_type="
               << static_cast<int>(type) << " len=" << length;
    return false;
  }
  RylQuicDataStream* stream = own_node_->GetStream(tolmSocketNode::kProtocolMessageStream);
  if (stream == nullptr) {
    LOG(ERROR) << "error: " << "ProtocolMessageTransfer::SendMessageW"
               << " failed,msg_type=" << static_cast<int>(type);
    return false;
  }
  StreamMessageHeader header;
  header.length = length;
  header.layer = own_node_->quic_engine() != nullptr
                     ? static_cast<uint8_t>(own_node_->quic_engine()->layer())
                     : 0;
  header.type = type;
  std::string buffer(StreamMessageHeader::kSize + length, '\0');
  header.Encode(buffer.data());
  // With a length of 0 the payload pointer is not touched and may be null.
  if (length > 0) std::memcpy(buffer.data() + StreamMessageHeader::kSize, payload, length);
  LOG(INFO) << "ProtocolMessageTransfer::SendMessageW" << " ok,msg_type=" << static_cast<int>(type);
  stream->WriteOrBufferData(buffer.data(), buffer.size());
  return true;
}

}  // namespace net
