// A layer-one node double that carries control indications both ways: it
// journals what the device sends, keeps the handlers the device registers,
// and delivers a server's answers to them as the dispatcher does. With its
// node base it stands in for the Tolm node of the device's layer-one
// connection.
#ifndef TESTS_TRANSPORT_CARRIER_NODE_H_
#define TESTS_TRANSPORT_CARRIER_NODE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "transport/ctrl_indication_handle_dispatch_if.h"
#include "transport/tolm_socket_base_if.h"
#include "transport/tolm_socket_node_if.h"
#include "transport/transport_doubles.h"

namespace transport_test {

// |has_socket| false: the node has no control-request socket.
class CarrierNode : public net::tolmSocketNodeIf, public net::CtrlIndicationHandleDispatchIf {
 public:
  // Called with each indication the device sends, after it is journalled.
  using SendHook = std::function<void(uint32_t host_id, uint32_t target, int32_t type,
                                      const std::string& payload)>;

  CarrierNode(std::shared_ptr<Journal> journal, bool has_socket)
      : journal_(std::move(journal)), has_socket_(has_socket) {}
  // Any time; an empty hook returns once no call of the old one runs (the
  // hook runs under a lock of its own and must not set the hook).
  void set_send_hook(SendHook hook);

  base::MessageLoop* GetProtocolRunTime() const override { return runtime_.load(); }
  void SetProtocolRunTime(base::MessageLoop* loop) override { runtime_ = loop; }
  net::CtrlIndicationHandleDispatchIf* GetCtrlReqSocket() override {
    return has_socket_ ? this : nullptr;
  }
  void SendCtrlIndication(uint32_t host_id, uint32_t target, uint8_t type, const char* data,
                          uint16_t length) override;
  void SendCtrlIndication(uint32_t host_id, uint32_t target, uint8_t type, const char* data,
                          int32_t length) override {
    SendCtrlIndication(host_id, target, type, data, static_cast<uint16_t>(length));
  }
  void reset() override {}
  void RegisterIndicationHandle(int32_t type,
                                std::shared_ptr<net::UeCtrlIndicationHandler> handler) override;
  void UnregisterIndicationHandle(int32_t type, const net::UeCtrlIndicationHandler* handler) override;

  // As the dispatcher does: the head holds the sender high, the target low.
  // False when no handler is registered for |type|.
  bool Deliver(int32_t type, uint32_t sender, uint32_t target, const std::string& payload);

 private:
  std::shared_ptr<Journal> journal_;
  const bool has_socket_;
  std::mutex hook_lock_;
  SendHook send_hook_;  // under hook_lock_
  // Set by the device's engine, read by a server answering from its own
  // thread.
  std::atomic<base::MessageLoop*> runtime_{nullptr};
  std::mutex lock_;
  std::map<int32_t, std::shared_ptr<net::UeCtrlIndicationHandler>> handlers_;
};

// Every layer-one node it reserves is |node|; it makes no layer-two node.
class CarrierNodeBase : public net::tolmSocketBaseIf {
 public:
  explicit CarrierNodeBase(std::shared_ptr<CarrierNode> node) : node_(std::move(node)) {}
  void set_quic_engine(net::QuicEngine*) override {}
  uint64_t reservedL2DataSocket(uint64_t, const net::IPEndPoint&, uint32_t host_id) override;
  uint64_t createUeClientTolmNode(uint64_t connection_id, const net::IPEndPoint&,
                                  const net::IPEndPoint&) override {
    return connection_id;
  }
  net::tolmSocketNodeIf* getTolmSocketNodebyId(uint64_t node_id) override;
  net::tolmSocketNodeIf* getTolmSocketbyQuicConnectionID(uint64_t) override { return nullptr; }

 private:
  std::shared_ptr<CarrierNode> node_;
  std::mutex lock_;
  std::set<uint64_t> reserved_;
};

}  // namespace transport_test

#endif  // TESTS_TRANSPORT_CARRIER_NODE_H_
