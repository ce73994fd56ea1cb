// The device engine's engine events: what the layer engines and the QUIC
// clients report, turned into layer-engine calls, indications to the gateway
// and status indications to the endpoint.
#include "transport/quic_client_system.h"

#include <cstdlib>
#include <string>

#include "base/logging.h"
#include "engine/oxa_event.h"
#include "engine/registered_parameters.h"
#include "transport/guarded_post.h"
#include "transport/tolm_socket_base_if.h"
#include "transport/tolm_socket_low_port_if.h"
#include "transport/tolm_socket_manager_if.h"

namespace net {

// --- Engine events ---

void QuicClientSystem::SendStatusIndication(int32_t kind, const std::string& text) {
  // Status kinds sent from this file: 1 host prohibited, 2 and 3 timeouts of layer one and two, 4
  // database error, 5 and 6 protocol errors of layer one and two, 8 by-pass result, 9 by-pass
  // server. The receiver tells events apart by these numbers, so keep each one tied to its text.
  SendToEndpoint(std::make_shared<oxa::OXAEventStatusIndication>(kind, text));
}

void QuicClientSystem::PostToLayerOneLoop(std::function<void()> task) {
  // The tasks passed in capture a bare this; the weak reference handed over with them is what ties
  // them to the system's lifetime, so do not post such a lambda to the loop directly.
  base::MessageLoop* loop = layer_one_.GetEngineLoop();
  if (loop == nullptr) loop = base::MessageLoop::current();
  PostGuarded(RunnerOf(loop), weak_from_this(), std::move(task));
}

namespace {

constexpr int32_t kStopL1BypassIndication = 80;
constexpr int32_t kRelayNotifyIndication = 81;

// The relay message is released with free(), so whoever raises IF_L2_RELAY_NOTIFY must have
// allocated it with malloc or a relative; the default deleter of shared_ptr would use delete
// instead.
struct FreeDeleter {
  void operator()(char* bytes) const { free(bytes); }
};

void TraceEvent(const char* text) {
  // The text goes through "%s", so a percent sign in it is printed and not taken as a format.
  oxa::channel::global_interface().PrintfFromTo(__FILE__, __LINE__, "RylClientLayerOneEngine",
                                                "RylClientLayerTwoEngine", "%s", text);
}

}  // namespace

// What |data| points to depends on |code|: a RelayNotifyPayload, BypassResultPayload or
// BypassServerIpPayload for those three events, and an int32_t host id for the other events that
// use it. A new event must keep to one of these forms or be handled before the host id is read.
void QuicClientSystem::CoordinateEngineEvent(int32_t layer, int32_t /*kind*/, int32_t code,
                                             void* data) {
  if (code == IF_L2_RELAY_NOTIFY) {
    // The message is ours from here on, whatever becomes of it.
    auto* payload = static_cast<RelayNotifyPayload*>(data);
    // Ownership is taken before the checks below, so the early return frees the message too. It is
    // a shared_ptr because std::function needs copyable captures; the last copy of the task frees
    // the bytes.
    std::shared_ptr<char> message(payload != nullptr ? payload->message : nullptr, FreeDeleter());
    if (payload == nullptr || layer != RYL_LAYER_2) return;
    const int32_t host = payload->host_id;
    const int32_t length = payload->length;
    // Host and length are copied out because the payload struct is not kept for the task; only the
    // message is held until it has run.
    PostToLayerOneLoop([this, host, length, message] {
      layer_one_.SendCtrlInidicationFromClient(host, 1, kRelayNotifyIndication, host, message.get(),
                                               length);
    });
    return;
  }
  // A null |data| gives host id 0, which stands for no host.
  const int32_t host_id = data != nullptr ? *static_cast<const int32_t*>(data) : 0;
  switch (code) {
    case IF_DOWN:
      if (layer == RYL_LAYER_1) {
        TraceEvent("IF DOWN event");
        layer_two_.OnLayerOneDown(host_id);
        return;
      }
      // A layer-two loss resets just the socket node that carries this host's connection id;
      // without a socket base or such a node there is nothing to reset.
      if (tolmSocketBaseIf* base = L2NodeBase()) {
        const uint64_t connection_id = layer_two_.GetConnectionIdByUeId(RYL_LAYER_2, host_id);
        if (tolmSocketNodeIf* node = base->getTolmSocketbyQuicConnectionID(connection_id)) {
          node->reset();
        }
      }
      return;
    case IF_UP:
      if (layer == RYL_LAYER_1) {
        TraceEvent("L1 IF UP event");
        layer_two_.OnLayerOneUp(host_id);
        return;
      }
      TraceEvent("L2 IF UP event");
      if (TolmSocketManagerIf* manager = socket_manager()) {
        manager->SocketIFUPNotify(layer_two_.GetConnectionIdByUeId(RYL_LAYER_2, host_id));
      } else {
        LogNotBuilt("socket manager", "QuicClientSystem::CoordinateEngineEvent");
      }
      // Layer two can come up more than once, and this runs each time; the registration replaces
      // the former one.
      RegisterPolicyObserver();
      return;
    case IF_TIMEOUT:
      if (layer == RYL_LAYER_1) {
        PostToLayerOneLoop([this] {
          LOG(INFO) << "QuicClientSystem::CoordinateEngineEvent, IF_TIMEOUT";
          SendStatusIndication(2, "L1QuicTimeout");
        });
        return;
      }
      LOG(INFO) << "QuicClientSystem::CoordinateEngineEvent, L2 IF_TIMEOUT";
      SendStatusIndication(3, "L2QuicTimeout");
      return;
    case IF_HOST_PROHIBITED: {
      if (layer != RYL_LAYER_1) return;
      LOG(INFO) << "QuicClientSystem::CoordinateEngineEvent, IF_HOST_PROHIBITED";
      // Chooses how the endpoint learns of the refusal. While an activation or resume is pending,
      // its answer carries it; with any other value, such as the initial 0, status 1 is sent
      // instead.
      const int32_t pending = oxa_L1_last_evt_type_.load();
      if (pending == oxa::LayerOneActiveConnectReq || pending == oxa::LayerOneResumeConnectReq) {
        // The waiting request's answer (10008) follows and makes the
        // endpoint answer its host, then mark the host prohibited; an
        // indication ahead of it would move the endpoint on and leave both
        // answers unhandled.
        LOG(INFO) << "QuicClientSystem::CoordinateEngineEvent, IF_HOST_PROHIBITED carried by the "
                     "answer to "
                  << pending;
        return;
      }
      PostToLayerOneLoop([this] { SendStatusIndication(1, "HostProhibited"); });
      return;
    }
    case DB_IO_ERROR:
      if (layer != RYL_LAYER_1 && layer != RYL_LAYER_2) return;
      LOG(INFO) << "QuicClientSystem::CoordinateEngineEvent, DB_IO_ERROR";
      SendStatusIndication(4, "DBIOError");
      return;
    case IF_PROTOCOL_ERROR:
      if (layer == RYL_LAYER_1) {
        LOG(INFO) << "QuicClientSystem::CoordinateEngineEvent, L1ProtocolError";
        PostToLayerOneLoop([this] { SendStatusIndication(5, "L1ProtocolError"); });
      } else if (layer == RYL_LAYER_2) {
        LOG(INFO) << "QuicClientSystem::CoordinateEngineEvent, L2ProtocolError";
        PostToLayerOneLoop([this] { SendStatusIndication(6, "L2ProtocolError"); });
      }
      return;
    case IF_STOPPED_BY_USER:
      if (layer == RYL_LAYER_2) {
        LOG(INFO) << "QuicClientSystem::CoordinateEngineEvent, L2 Stoped by user, host_id: "
                  << host_id;
        // Middle step of a stop: layer two has ended, so layer one's client of the same host is
        // removed now. The stop is not answered here but when layer one reports its own
        // IF_STOPPED_BY_USER, in the branch below.
        layer_one_.RemoveClientByHostID(host_id, kCauseStoppedByUser);
      } else if (layer == RYL_LAYER_1) {
        LOG(INFO) << "QuicClientSystem::CoordinateEngineEvent, L1 Stoped by user, host_id: "
                  << host_id;
        if (TolmSocketLowPortIf* port = tolm_low_port()) {
          port->DisabledUdpDevice(host_id);
        } else {
          LogNotBuilt("Tolm low port", "QuicClientSystem::CoordinateEngineEvent");
        }
        // Last step of the stop, after the UDP device was disabled, so the endpoint hears of the
        // stop only once both layers have reported their end.
        CreateAndSendNetworkEngineStopResp();
      }
      return;
    case IF_L1_SEND_BYPASS_STOP:
      if (layer != RYL_LAYER_2) return;
      LOG(INFO) << "QuicClientSystem::CoordinateEngineEvent, IF_L1_SEND_BYPASS_STOP by user, "
                   "host_id: "
                << host_id;
      // The connection id is looked up inside the task, so it is the one valid when the task runs
      // and not when the event was raised.
      PostToLayerOneLoop([this, host_id] {
        const uint64_t connection_id = layer_two_.GetConnectionIdByUeId(RYL_LAYER_2, host_id);
        if (connection_id == 0) {
          // Host 0 is nobody: without a layer-two record nothing is sent.
          LOG(ERROR) << "QuicClientSystem: no layer-two connection of host " << host_id
                     << ", RYL_CONTROL_IND_STOP_L1_BYPASS not sent";
          return;
        }
        // Layout: bytes 0 to 7 connection id, 8 to 11 host id, both lowest byte first, 12 to 15
        // zero. Connection id 0x500000007 gives 07 00 00 00 05 00 00 00. The shifts keep this
        // order whatever the device's own byte order is.
        char payload[16] = {};
        for (int i = 0; i < 8; ++i) payload[i] = static_cast<char>(connection_id >> (8 * i));
        const uint32_t host = static_cast<uint32_t>(host_id);
        for (int i = 0; i < 4; ++i) payload[8 + i] = static_cast<char>(host >> (8 * i));
        // All 16 bytes are sent, the zero tail included. The fourth argument is the low half of
        // the connection id, 7 for 0x500000007.
        layer_one_.SendCtrlInidicationFromClient(host_id, 1, kStopL1BypassIndication,
                                                 static_cast<int32_t>(connection_id & 0xFFFFFFFFu),
                                                 payload, sizeof(payload));
      });
      return;
    case IF_L1_BYPASS_RESULT: {
      const auto* payload = static_cast<const BypassResultPayload*>(data);
      if (payload == nullptr) return;
      // For a set by-pass and NAT type 3 the text is "bypass:1 ;  nat_type:3", with two spaces
      // after the semicolon, since both pieces bring one.
      std::string text = payload->bypass != 0 ? "bypass:1 ; " : "bypass:0 ; ";
      text += " nat_type:" + std::to_string(payload->nat_type);
      SendStatusIndication(8, text);
      return;
    }
    case IF_L1_BYPASS_SERVER_IP: {
      const auto* payload = static_cast<const BypassServerIpPayload*>(data);
      if (payload == nullptr) return;
      std::string text = " nat_type:" + std::to_string(payload->nat_type) + " server ip: ";
      // Appending a null pointer to a string is undefined, so a missing address leaves the text
      // ending after "server ip: ".
      if (payload->server_address != nullptr) text += payload->server_address;
      SendStatusIndication(9, text);
      return;
    }
    default:
      return;
  }
}

}  // namespace net
