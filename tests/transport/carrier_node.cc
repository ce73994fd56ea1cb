/*
 * Passes control indications between the device code under test and a test's scripted server.
 * Outgoing ones are journalled and then given to the send hook; incoming ones go to the handler
 * registered for their type. The hook and the handler map have separate locks, so a hook may
 * deliver an answer from within a send. The node base hands out node ids and resolves just those
 * it has reserved, all to the same node.
 */
#include "transport/carrier_node.h"

#include <algorithm>
#include <cstring>

namespace transport_test {

void CarrierNode::SendCtrlIndication(uint32_t host_id, uint32_t target, uint8_t type,
                                     const char* data, uint16_t length) {
  Call call("SendCtrlIndication");
  // Host 0x1234 and target 0x0A000001 give 0x12340A000001.
  call.id = (uint64_t{host_id} << 32) | target;
  call.a = type;
  call.bytes.assign(data, length);
  // Journalled before the hook runs, so whatever the hook sets off is recorded after the send.
  journal_->Add(call);
  std::lock_guard<std::mutex> lock(hook_lock_);
  if (send_hook_) send_hook_(host_id, target, type, call.bytes);
}

void CarrierNode::set_send_hook(SendHook hook) {
  std::lock_guard<std::mutex> lock(hook_lock_);
  send_hook_ = std::move(hook);
}

void CarrierNode::RegisterIndicationHandle(int32_t type,
                                           std::shared_ptr<net::UeCtrlIndicationHandler> handler) {
  std::lock_guard<std::mutex> lock(lock_);
  handlers_[type] = std::move(handler);
}

void CarrierNode::UnregisterIndicationHandle(int32_t type,
                                             const net::UeCtrlIndicationHandler* handler) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = handlers_.find(type);
  // Removes the entry only if it is still this handler; a late unregister must not take away a
  // successor.
  if (it != handlers_.end() && it->second.get() == handler) handlers_.erase(it);
}

bool CarrierNode::Deliver(int32_t type, uint32_t sender, uint32_t target,
                          const std::string& payload) {
  // The shared copy keeps the handler alive and lets it run without the lock, so it may register
  // or unregister from inside Handle.
  std::shared_ptr<net::UeCtrlIndicationHandler> handler;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = handlers_.find(type);
    if (it == handlers_.end()) return false;
    handler = it->second;
  }
  // Exactly the payload's bytes, so that an over-read shows under ASan.
  auto copy = std::make_unique<char[]>(std::max<size_t>(payload.size(), 1));
  std::memcpy(copy.get(), payload.data(), payload.size());
  handler->Handle(type, (uint64_t{sender} << 32) | target, payload.empty() ? nullptr : copy.get(),
                  static_cast<int32_t>(payload.size()));
  return true;
}

uint64_t CarrierNodeBase::reservedL2DataSocket(uint64_t, const net::IPEndPoint&,
                                               uint32_t host_id) {
  // The added 2^32 keeps the id apart from the bare host id and from zero: 0x1234 gives
  // 0x100001234. Reserving the same host again gives the same id.
  const uint64_t node_id = host_id + (uint64_t{1} << 32);
  std::lock_guard<std::mutex> lock(lock_);
  reserved_.insert(node_id);
  return node_id;
}

net::tolmSocketNodeIf* CarrierNodeBase::getTolmSocketNodebyId(uint64_t node_id) {
  std::lock_guard<std::mutex> lock(lock_);
  return reserved_.count(node_id) != 0 ? node_.get() : nullptr;
}

}  // namespace transport_test
