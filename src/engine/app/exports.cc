// The twenty C exports. Each forwards to the application object; no
// exception crosses the C boundary (each export catches and logs).
#include <exception>
#include <string>
#include <utility>

#include "appsocket/tolm_socket_agent.h"
#include "appsocket/tolm_socket_agent_calls.h"
#include "appsocket/tolm_socket_manager.h"
#include "base/bind.h"
#include "base/logging.h"
#include "base/platform_thread.h"
#include "device/tolm_endpoint.h"
#include "engine/app/device_application.h"
#include "engine/app/ip_change_watcher.h"
#include "engine/log_config_watch.h"
#include "engine/registered_parameters.h"
#include "oxa/engine.h"
#include "client/korvane_layer_one_direct_connection.h"
#include "client/ryl_quic_client_end_point.h"
#include "client/ryl_relay.h"
#include "server/ryl_relay_ctrl.h"
#include "tolm/tolm_socket_base.h"
#include "tolm/tolm_socket_low_port.h"
#include "transport/quic_client_system.h"
#include "transport/quic_ryl_gw_system.h"
#include "engine/app/socket_test.h"
#include "transport/transport_makers.h"
#include "vpn/win_tun_service.h"

namespace {

using oxa::DeviceApplication;

template <typename F, typename R>
R Guarded(const char* name, R failed, F body) {
  try {
    return body();
  } catch (const std::exception& e) {
    LOG(ERROR) << name << ": " << e.what();
  } catch (...) {
    LOG(ERROR) << name << ": unknown exception";
  }
  return failed;
}

template <typename F>
void GuardedVoid(const char* name, F body) {
  Guarded(name, 0, [&] {
    body();
    return 0;
  });
}

// Null (logged) before InitEngine.
DeviceApplication* App(const char* name) {
  DeviceApplication* app = DeviceApplication::GetInstance();
  if (app == nullptr) LOG(ERROR) << name << ": InitEngine has not run";
  return app;
}

std::string Bytes(const char* data, int32_t length) {
  if (data == nullptr || length <= 0) return std::string();
  return std::string(data, static_cast<size_t>(length));
}

// Layer-one by-pass switch of the network engine (request type 1), on the
// export's own thread: it returns once the engine has switched.
void UeClientSendRequest(int32_t type, int32_t value, bool on) {
  net::UeClientRequestValue request;
  request.value = value;
  request.on = on ? 1 : 0;
  net::ue_client_send_request(type, request);
}

}  // namespace

extern "C" {

void InitEngine(void) {
  GuardedVoid("InitEngine", [] {
    static std::atomic<bool> initialised{false};
    if (initialised.exchange(true)) {
      LOG(INFO) << "InitEngine: already initialised, call ignored";
      return;
    }
    // Before any socket system exists: a gateway engine's relay reaches the
    // real relay control connection, not the interim.
    net::SetRylRelayCtrlMaker(&net::MakeRylRelayControl);
    // Before any endpoint exists: every device endpoint gets the real
    // network engine; the gateway work modes start their systems.
    oxa::SetDefaultNetworkEngineFactory(&net::MakeQuicClientSystem);
    // The makers of what exists above the transport, each slot set alone so
    // that the others stay as the assembly set them.
    net::TransportMakers makers = net::GetTransportMakers();
    makers.client_endpoint = &net::MakeRylQuicClientEndPoint;
    makers.node_base = &net::MakeTolmSocketBase;
    makers.tolm_low_port = &net::MakeTolmSocketLowPort;
    makers.relay = &net::MakeRylRelay;
    makers.socket_manager = &net::MakeTolmSocketManager;
    makers.socket_agent = []() -> net::TolmSocketAgentIf* {
      return net::TolmSocketAgent::GetInstance();
    };
    // A spare direct connection or a new one at each layer-one request; it
    // detects only while the device endpoint has installed a STUN factory.
    makers.direct_connection = &net::MakeLayerOneDirectConnection;
    net::SetTransportMakers(std::move(makers));
    // Stream and datagram sockets behind the Tolm descriptors.
    net::TolmSocketAgent::GetInstance()->SetSocketMaker(&net::CreateTolmSocket);
    oxa::SetGatewaySystemInitHook(&net::InitGatewaySystem);
    // Before the module threads start, so none sees the failing table; a
    // table installed before InitEngine is kept.
    net::RegisterTolmSocketAgentCalls();
    DeviceApplication* app = DeviceApplication::Configure();
    StartLogConfigWatch();
    DeviceApplication::InitEngineRuntime();
    oxa::InitLocalAddress(app);
    oxa::StartIpChangeWatcher(app);
  });
}

void SetConfig(const EngineConfig* config) {
  GuardedVoid("SetConfig", [&] {
    if (DeviceApplication* app = App("SetConfig")) {
      if (config == nullptr) {
        LOG(ERROR) << "SetConfig: no configuration record";
        return;
      }
      app->SetConfig(*config);
    }
  });
}

void AddEventCallback(EngineEventCallback callback) {
  GuardedVoid("AddEventCallback", [&] {
    if (DeviceApplication* app = App("AddEventCallback")) app->AddEventCallback(callback);
  });
}

void RemoveEventCallback(EngineEventCallback callback) {
  GuardedVoid("RemoveEventCallback", [&] {
    if (DeviceApplication* app = App("RemoveEventCallback")) app->RemoveEventCallback(callback);
  });
}

void AddStatusCallback(EngineStatusCallback callback) {
  GuardedVoid("AddStatusCallback", [&] {
    if (DeviceApplication* app = App("AddStatusCallback")) app->AddStatusCallback(callback);
  });
}

void RemoveStatusCallback(EngineStatusCallback callback) {
  GuardedVoid("RemoveStatusCallback", [&] {
    if (DeviceApplication* app = App("RemoveStatusCallback")) app->RemoveStatusCallback(callback);
  });
}

void AddVpnCallback(VpnNotifyCallback callback) {
  GuardedVoid("AddVpnCallback", [&] { net::WinTunService::GetInstance()->RegisterUICallBack(callback); });
}

void RemoveVpnCallback(VpnNotifyCallback callback) {
  GuardedVoid("RemoveVpnCallback", [&] { net::WinTunService::GetInstance()->UnRegisterUICallBack(callback); });
}

int32_t StartEngine(void) {
  return Guarded("StartEngine", static_cast<int32_t>(-1), [] {
    DeviceApplication* app = App("StartEngine");
    return app ? app->StartEngine() : static_cast<int32_t>(-1);
  });
}

bool StopEngine(void) {
  return Guarded("StopEngine", false, [] {
    DeviceApplication* app = App("StopEngine");
    return app ? app->Stop() : false;
  });
}

uint32_t GetHostId(void) {
  return Guarded("GetHostId", 0xFFFFFFFFu, [] {
    DeviceApplication* app = App("GetHostId");
    return app ? app->GetHostId() : 0xFFFFFFFFu;
  });
}

void EnterProvisionInfo(const char* username, int32_t username_length, const char* pin,
                        int32_t pin_length) {
  GuardedVoid("EnterProvisionInfo", [&] {
    DeviceApplication* app = App("EnterProvisionInfo");
    if (!app) return;
    auto event = std::make_shared<oxa::TolmEventDeviceProvisionReq>();
    event->username = Bytes(username, username_length);
    event->pinCode = Bytes(pin, pin_length);
    app->SendEvent(event);
  });
}

void SetPassword(const char* key, int32_t length) {
  GuardedVoid("SetPassword", [&] {
    DeviceApplication* app = App("SetPassword");
    if (!app) return;
    auto event = std::make_shared<oxa::TolmEventSetUserCredentialResp>();
    event->userKey = Bytes(key, length);
    app->SendEvent(event);
  });
}

void VerifyPassword(const char* key, int32_t length) {
  GuardedVoid("VerifyPassword", [&] {
    DeviceApplication* app = App("VerifyPassword");
    if (!app) return;
    auto event = std::make_shared<oxa::TolmEventDeviceResumeReq>();
    event->userKey = Bytes(key, length);
    app->SendEvent(event);
  });
}

int32_t StartVpn(void) {
  return Guarded("StartVpn", 0, [] {
    if (DeviceApplication* app = App("StartVpn")) app->StartVpn();
    return 0;
  });
}

void StopVpn(void) {
  GuardedVoid("StopVpn", [] { net::WinTunService::GetInstance()->Stop(); });
}

void StartTest(int32_t turn_count) {
  GuardedVoid("StartTest", [&] { oxa::StartSocketTest(turn_count); });
}

void ToggleByPassQuicL1(int32_t value, int32_t on) {
  GuardedVoid("ToggleByPassQuicL1", [&] {
    if (!base::PlatformThread::CreateNonJoinable(
            128 * 1024, base::BindOnce(&UeClientSendRequest, 1, value, on != 0), "ByPassQuicL1"))
      LOG(ERROR) << "ToggleByPassQuicL1: thread could not be started";
  });
}

void ToggleProxyLocalSubnet(int32_t on) {
  GuardedVoid("ToggleProxyLocalSubnet",
              [&] { net::WinTunService::GetInstance()->EnableRemoteSameSubnet(on != 0); });
}

void ToggleRemoteDNS(int32_t on) {
  GuardedVoid("ToggleRemoteDNS",
              [&] { net::WinTunService::GetInstance()->EnableDNSPollutionAvoidance(on != 0); });
}

}  // extern "C"
