#include "tolm/protocol_message_transfer.h"

#include <algorithm>

#include "base/logging.h"
#include "tolm/tolm_socket_node.h"

namespace net {

ProtocolMessageSequence::ProtocolMessageSequence() = default;

ProtocolMessageSequence::~ProtocolMessageSequence() = default;

void ProtocolMessageSequence::RegisterProtocolMessageHandler(ProtocolMessageHandler* handler) {
  if (std::find(handlers_.begin(), handlers_.end(), handler) != handlers_.end()) return;
  handlers_.push_back(handler);
}

void ProtocolMessageSequence::UnregisterProtocolMessageHandler(ProtocolMessageHandler* handler) {
  handlers_.erase(std::remove(handlers_.begin(), handlers_.end(), handler), handlers_.end());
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

}  // namespace net
