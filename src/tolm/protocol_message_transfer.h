// Protocol messages on stream 10 of a connection: the 8-byte stream message
// header, the handler interface, the node's reader (ProtocolMessageSequence)
// and the per-connection writer (ProtocolMessageTransfer).
//
// Header, little-endian: payload length (below 1500), check byte 0xAB,
// version 1, the sending engine's layer, the message type. Messages follow
// one another on the stream with nothing between them.
#ifndef TOLM_PROTOCOL_MESSAGE_TRANSFER_H_
#define TOLM_PROTOCOL_MESSAGE_TRANSFER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace net {

class RylQuicDataStream;
class tolmSocketNode;

struct StreamMessageHeader {
  static constexpr size_t kSize = 8;
  static constexpr uint8_t kCheck = 0xAB;
  static constexpr uint8_t kVersion = 1;
  // Payloads are shorter than this.
  static constexpr uint32_t kMaxPayload = 1500;

  uint32_t length = 0;
  uint8_t check = kCheck;
  uint8_t version = kVersion;
  uint8_t layer = 0;
  uint8_t type = 0;

  void Encode(char* out) const;
  static StreamMessageHeader Decode(const char* in);
};

// What the stream-10 reader calls for each whole message. The payload is
// valid only during the call.
class ProtocolMessageHandler {
 public:
  virtual void HandleTransferMessage(uint8_t type, const char* payload, uint32_t length) = 0;

 protected:
  virtual ~ProtocolMessageHandler() = default;
};

// Reassembles stream messages from the bytes of stream 10 and hands each
// whole one to the handlers, in registration order. Block intake and the
// parser are apart from the stream read, so they can be driven without a
// stream. Runs on the node's protocol run time.
class ProtocolMessageSequence {
 public:
  enum class ParseResult {
    kNeedMore,      // nothing more to do until bytes arrive
    kDelivered,     // one message went to the handlers; parse again
    kFramingError,  // bad check byte or length: every buffered byte dropped
  };

  ProtocolMessageSequence();
  virtual ~ProtocolMessageSequence();
  ProtocolMessageSequence(const ProtocolMessageSequence&) = delete;
  ProtocolMessageSequence& operator=(const ProtocolMessageSequence&) = delete;

  // Adds a handler once, in registration order; not owned.
  void RegisterProtocolMessageHandler(ProtocolMessageHandler* handler);
  // Removes it, so that a handler going away is never called again, not
  // even by a delivery under way.
  void UnregisterProtocolMessageHandler(ProtocolMessageHandler* handler);
  const std::vector<ProtocolMessageHandler*>& handlers() const { return handlers_; }

  // Data arrived on stream 10: reads what the stream holds and delivers
  // every whole message. A framing error closes the connection with
  // QUIC_INVALID_STREAM_DATA: the bytes after it would be read from the
  // middle of a message, and stream 10 cannot be reopened.
  void OnDataArrived(RylQuicDataStream* stream);

  // Appends one received block.
  void put_data_in(const char* data, size_t length);
  // One parser step.
  ParseResult doParse();
  // Drops the buffered bytes and the message in progress; the handlers stay.
  void Reset();

  size_t buffered() const { return buffered_; }

 private:
  struct Block {
    std::string bytes;
    size_t read = 0;
  };

  void InnerReset();
  // Copies up to |length| buffered bytes to |out|, freeing every block read
  // to its end; the number copied.
  size_t read_char(char* out, size_t length);
  void Deliver(uint8_t type, const char* payload, uint32_t length);

  // Header bytes followed by room for the payload; empty when no message
  // is in progress.
  std::string message_;
  size_t filled_ = 0;
  size_t buffered_ = 0;
  std::deque<Block> blocks_;
  std::vector<ProtocolMessageHandler*> handlers_;
};

// The writer of one connection's stream 10.
class ProtocolMessageTransfer {
 public:
  // |node| outlives the transfer and has its sequence.
  explicit ProtocolMessageTransfer(tolmSocketNode* node);

  void RegisterMessageHandler(ProtocolMessageHandler* handler);
  void UnregisterMessageHandler(ProtocolMessageHandler* handler);

  // Writes header and payload with one stream write. False, writing
  // nothing, for a payload of kMaxPayload bytes or more (the far reader
  // would refuse it) and when the node has no stream 10.
  bool SendMessageW(uint8_t type, const char* payload, uint32_t length);

 private:
  tolmSocketNode* own_node_;
};

}  // namespace net

#endif  // TOLM_PROTOCOL_MESSAGE_TRANSFER_H_
