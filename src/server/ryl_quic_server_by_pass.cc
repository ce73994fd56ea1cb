// The target's side of the layer-one by-pass on a layer-two server
// connection: the helper that answers the device's NAT check and hole test,
// the requester the Tolm low port reports to, and the dispatch of the
// device's messages.
#include <string>

#include "base/logging.h"
#include "server/ryl_quic_server.h"
#include "transport/layer_one_by_pass_low_port_if.h"
#include "transport/quic_engine.h"
#include "transport/ryl_quic_socket_system.h"
#include "transport/tolm_socket_low_port_if.h"

namespace net {
namespace {

// The low port posts its results to the server's loop holding this weakly;
// it is destroyed with the server, on that loop.
class ServerByPassVisitor : public LayerOneByPassRequesterIf {
 public:
  explicit ServerByPassVisitor(RylQuicServer* server) : server_(server) {}
  int32_t GetSocketFd() override { return server_->GetSockFd(); }
  void OnNATNewHoleDone(const LayerOneDirectConnectCfg& config) override {
    server_->by_pass_help()->OnNATNewHoleDone(config);
  }
  void OnHoleTestDone(const HoleTestResult& result) override {
    server_->by_pass_help()->OnHoleTestDone(result);
  }
  base::WeakPtr<LayerOneByPassRequesterIf> GetWeakRequester() override {
    return weak_factory_.GetWeakPtr();
  }

 private:
  RylQuicServer* const server_;
  base::WeakPtrFactory<ServerByPassVisitor> weak_factory_{this};
};

bool IsLoopback(const IPEndPoint& endpoint) {
  return endpoint.address().size() == 4 && endpoint.address()[0] == 127;
}

}  // namespace

void RylQuicServer::InitByPass() {
  by_pass_visitor_ = std::make_unique<ServerByPassVisitor>(this);
  by_pass_help_ = std::make_unique<RylQuicServerByPassHelp>(this);
}

LayerOneByPassLowPortIf* RylQuicServer::GetTolmSocketLowPort() {
  RylQuicSocketSystem* system = engine()->container();
  return system != nullptr ? dynamic_cast<LayerOneByPassLowPortIf*>(system->tolm_low_port())
                           : nullptr;
}

LayerOneByPassRequesterIf* RylQuicServer::GetByPassVisitor() { return by_pass_visitor_.get(); }

void RylQuicServer::HandleByPassMessage(uint8_t type, const char* body, uint32_t length) {
  // Addresses on loopback are names a peer may give only to a server that
  // itself sits on loopback (in-process tests).
  by_pass_help_->set_value_rules(NatValueRules{IsLoopback(self_address_)});
  switch (type) {
    case kNatCheckReqType:
      by_pass_help_->HandleMsgNATCheckReq(body, length);
      break;
    case kNatHoleTestReqType:
      by_pass_help_->HandleMsgNATHoleTestReq(body, length);
      break;
    case kNatByPassStartType:
      by_pass_help_->HandleMsgNATByPassDataStartReq(body, length);
      break;
    case kNatByPassStopType:
      by_pass_help_->HandleMsgNATByPassDataStopReq(body, length);
      break;
    default:
      LOG(INFO) << " unsupported msg_type=" << static_cast<int>(type) << " msg_len=" << length;
  }
}

}  // namespace net
