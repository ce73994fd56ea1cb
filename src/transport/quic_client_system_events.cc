// The device engine's engine events: what the layer engines and the QUIC
// clients report, turned into layer-engine calls, indications to the gateway
// and status indications to the endpoint.
#include "transport/quic_client_system.h"

#include "base/logging.h"
#include "engine/oxa_event.h"
#include "engine/registered_parameters.h"
#include "transport/guarded_post.h"
#include "transport/tolm_socket_low_port_if.h"

namespace net {

// --- Engine events ---

void QuicClientSystem::SendStatusIndication(int32_t kind, const std::string& text) {
  SendToEndpoint(std::make_shared<oxa::OXAEventStatusIndication>(kind, text));
}

void QuicClientSystem::PostToLayerOneLoop(std::function<void()> task) {
  base::MessageLoop* loop = layer_one_.GetEngineLoop();
  if (loop == nullptr) loop = base::MessageLoop::current();
  PostGuarded(RunnerOf(loop), weak_from_this(), std::move(task));
}

void QuicClientSystem::CoordinateEngineEvent(int32_t layer, int32_t /*kind*/, int32_t code,
                                             void* data) {
  const int32_t host_id = data != nullptr ? *static_cast<const int32_t*>(data) : 0;
  auto not_handled = [&] {
    LOG(INFO) << "QuicClientSystem::CoordinateEngineEvent layer=" << layer << " code=" << code
              << " not handled yet";
  };
  switch (code) {
    case IF_DOWN:
      if (layer != RYL_LAYER_1) return not_handled();
      oxa::channel::global_interface().PrintfFromTo(__FILE__, __LINE__, "RylClientLayerOneEngine",
                                           "RylClientLayerTwoEngine", "IF DOWN event");
      layer_two_.OnLayerOneDown(host_id);
      return;
    case IF_UP:
      if (layer != RYL_LAYER_1) return not_handled();
      oxa::channel::global_interface().PrintfFromTo(__FILE__, __LINE__, "RylClientLayerOneEngine",
                                           "RylClientLayerTwoEngine", "L1 IF UP event");
      layer_two_.OnLayerOneUp(host_id);
      return;
    case IF_TIMEOUT:
      if (layer != RYL_LAYER_1) return not_handled();
      PostToLayerOneLoop([this] {
        LOG(INFO) << "QuicClientSystem::CoordinateEngineEvent, IF_TIMEOUT";
        SendStatusIndication(2, "L1QuicTimeout");
      });
      return;
    case IF_HOST_PROHIBITED:
      if (layer != RYL_LAYER_1) return;
      LOG(INFO) << "QuicClientSystem::CoordinateEngineEvent, IF_HOST_PROHIBITED";
      PostToLayerOneLoop([this] { SendStatusIndication(1, "HostProhibited"); });
      return;
    case DB_IO_ERROR:
      if (layer != RYL_LAYER_1 && layer != RYL_LAYER_2) return;
      LOG(INFO) << "QuicClientSystem::CoordinateEngineEvent, DB_IO_ERROR";
      SendStatusIndication(4, "DBIOError");
      return;
    case IF_PROTOCOL_ERROR:
      if (layer != RYL_LAYER_1) return not_handled();
      LOG(INFO) << "QuicClientSystem::CoordinateEngineEvent, L1ProtocolError";
      PostToLayerOneLoop([this] { SendStatusIndication(5, "L1ProtocolError"); });
      return;
    case IF_STOPPED_BY_USER:
      if (layer == RYL_LAYER_2) {
        LOG(INFO) << "QuicClientSystem::CoordinateEngineEvent, L2 Stoped by user, host_id: "
                  << host_id;
        layer_one_.RemoveClientByHostID(host_id, kCauseStoppedByUser);
      } else if (layer == RYL_LAYER_1) {
        LOG(INFO) << "QuicClientSystem::CoordinateEngineEvent, L1 Stoped by user, host_id: "
                  << host_id;
        if (TolmSocketLowPortIf* port = tolm_low_port()) {
          port->DisabledUdpDevice(host_id);
        } else {
          LogNotBuilt("Tolm low port", "QuicClientSystem::CoordinateEngineEvent");
        }
        CreateAndSendNetworkEngineStopResp();
      }
      return;
    case IF_L1_SEND_BYPASS_STOP:
    case IF_L1_BYPASS_RESULT:
    case IF_L2_RELAY_NOTIFY:
    case IF_L1_BYPASS_SERVER_IP:
      return not_handled();
    default:
      return;
  }
}

}  // namespace net
