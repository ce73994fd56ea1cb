// Protocol messages on stream 10 of a connection: the handler interface,
// the node's reader (ProtocolMessageSequence) and the per-connection writer
// (ProtocolMessageTransfer). So far only the handler registration exists;
// framing, writing and reading come with the transfer messages.
#ifndef TOLM_PROTOCOL_MESSAGE_TRANSFER_H_
#define TOLM_PROTOCOL_MESSAGE_TRANSFER_H_

#include <cstdint>
#include <vector>

namespace net {

class tolmSocketNode;

// What the stream-10 reader calls for each whole message. The payload is
// valid only during the call.
class ProtocolMessageHandler {
 public:
  virtual void HandleTransferMessage(uint8_t type, const char* payload, uint32_t length) = 0;

 protected:
  virtual ~ProtocolMessageHandler() = default;
};

class ProtocolMessageSequence {
 public:
  ProtocolMessageSequence();
  virtual ~ProtocolMessageSequence();
  ProtocolMessageSequence(const ProtocolMessageSequence&) = delete;
  ProtocolMessageSequence& operator=(const ProtocolMessageSequence&) = delete;

  // Adds a handler once, in registration order; not owned.
  void RegisterProtocolMessageHandler(ProtocolMessageHandler* handler);
  // Removes it, so that a handler going away is never called again.
  void UnregisterProtocolMessageHandler(ProtocolMessageHandler* handler);
  const std::vector<ProtocolMessageHandler*>& handlers() const { return handlers_; }

 private:
  std::vector<ProtocolMessageHandler*> handlers_;
};

class ProtocolMessageTransfer {
 public:
  // |node| outlives the transfer and has its sequence.
  explicit ProtocolMessageTransfer(tolmSocketNode* node);

  void RegisterMessageHandler(ProtocolMessageHandler* handler);
  void UnregisterMessageHandler(ProtocolMessageHandler* handler);

 private:
  tolmSocketNode* own_node_;
};

}  // namespace net

#endif  // TOLM_PROTOCOL_MESSAGE_TRANSFER_H_
