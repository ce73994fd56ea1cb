/*
 * Runs three exchanges for the owner on one event loop, each answered with an event: an HTTPS
 * provisioning request, an EAP request filled in and passed on to the network engine, and a
 * one-line JSON exchange over a stream socket. The HTTPS and socket exchanges run to their end
 * inside the handler, so later events wait. The EAP exchange comes in two halves: the request goes
 * out to the engine, and its answer arrives later as an event of its own that is relayed to the
 * owner. A socket failure or a missing engine reaches the owner as an answer of -1, not as
 * silence.
 */
#include "device/provision/device_provision_handler.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "device/provision/device_info.h"
#include "device/provision/provision_log.h"
#include "engine/module_thread_manager.h"
#include "engine/oxa_event.h"
#include "engine/tolm_endpoint_config.h"
#include "engine/util/https_post.h"
#include "engine/util/json_map.h"
#include "engine/util/line_io.h"
#include "engine/util/string_util.h"
#include "engine/util/tolm_socket_calls.h"

namespace oxa {
namespace {

constexpr char kDelegationName[] = "oxa::DeviceProvisionHandler::HandleDeviceDelegationReq";
constexpr uint32_t kDefaultProvisionTimeoutSec = 60;
constexpr uint16_t kDefaultDelegationPort = 9080;
constexpr int32_t kDefaultRcvTimeoutSec = 60;
constexpr int32_t kDefaultSndTimeoutSec = 10;

// Decimal text of an item that is read only when present; a present text
// that is no number reads 0.
int32_t ReadOptionalNumber(TolmEndpointConfig& config, const char* name, int32_t default_value) {
  if (!config.HasConfig(name)) return default_value;
  return StringToInt32(config.GetString(name, false, ""));
}

sockaddr_in TolmAddress(uint32_t host_id, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Host ids are kept in host byte order and double as IPv4 addresses: 0x0A000001 becomes
  // 10.0.0.1.
  address.sin_addr.s_addr = htonl(host_id);
  address.sin_port = htons(port);
  return address;
}

}  // namespace

DeviceProvisionHandler::DeviceProvisionHandler(OXAEventHandlerBase* owner,
                                               std::shared_ptr<TolmEndpointConfig> config,
                                               EngineLookup network_engine,
                                               std::shared_ptr<base::SingleThreadTaskRunner> loop)
    : owner_(owner), config_(std::move(config)), network_engine_(std::move(network_engine)) {
  PROV_INFO("%s", "oxa::DeviceProvisionHandler::DeviceProvisionHandler");
  PROV_INFO("%s", "oxa::DeviceProvisionHandler::StartEventHandlerThread");
  set_event_task_runner(loop ? std::move(loop) : GetModuleTaskRunner(MODULE_OXAD_PROV));
}

DeviceProvisionHandler::~DeviceProvisionHandler() {
  PROV_INFO("%s", "oxa::DeviceProvisionHandler::~DeviceProvisionHandler");
  // Must happen here, not in a base destructor: by then the members that a queued event would use
  // are gone.
  DetachFromLoop();
}

void DeviceProvisionHandler::processOXAEvent(const OXAEventPtr& event) {
  PROV_INFO("%s: recv <%s>", "oxa::DeviceProvisionHandler::processOXAEvent",
            event->GetEventTypeName());
  // The request handlers static_cast the event on the strength of this type, so a case must lead
  // to the handler for its event class. Other types are dropped without an answer.
  switch (event->GetEventType()) {
    case OtapAuthenticateReq:
      return HandleOtapAuthenticateReq(event);
    case EapAuthenticateReq:
      return HandleEapAuthenticateReq(event);
    case EapAuthenticateResp:
      return OnEventEapAuthenticateResp(event);
    case DeviceDelegationReq:
      return HandleDeviceDelegationReq(event);
    default:
      return;
  }
}

std::shared_ptr<OXAEventOtapAuthenticateResp> DeviceProvisionHandler::CreateOtapAuthenticateResp(
    int32_t transport_result, const std::string& text) {
  const OtapAnswer answer = ParseOtapAnswer(transport_result, text);
  auto event = std::make_shared<OXAEventOtapAuthenticateResp>(answer.result);
  // A failed exchange carries its result alone; the other fields keep what the event's constructor
  // gave them.
  if (answer.result != 0) return event;
  event->host_id = answer.host_id;
  event->host_key = answer.host_key;
  event->kt = answer.kt;
  event->ka = answer.ka;
  event->gateway_addr = answer.gateway_addr;
  event->eap_pin_id = answer.eap_pin_id;
  event->stun_server_host = answer.stun_server_host;
  event->stun_server_port = answer.stun_server_port;
  event->set_appserver_ids(answer.appserver_ids);
  return event;
}

void DeviceProvisionHandler::HandleOtapAuthenticateReq(const OXAEventPtr& event) {
  static const char kName[] = "oxa::DeviceProvisionHandler::HandleOtapAuthenticateReq";
  PROV_INFO("%s", kName);
  auto* request = static_cast<OXAEventOtapAuthenticateReq*>(event.get());
  const std::string url = config_->GetString("dev_prov_provision_url", true, "");
  const std::string application_id = config_->GetString("dev_prov_application_id", true, "");
  const std::string body =
      CreateDeviceInfoJson(*config_, request->username, request->pinCode, application_id);
  // Defaults to 1, the real request; 0 takes the answer from MockOtapResponse instead, and both go
  // through the same parsing.
  const int32_t used_provision =
      static_cast<int32_t>(config_->GetUint32("used_provision", true, 1));
  PROV_INFO("%s: used_provision, %d", kName, used_provision);
  std::string answer;
  int32_t result = 0;
  if (used_provision != 0) {
    // libcurl reads a total of 0 as no limit: at least one second.
    uint32_t seconds = config_->HasConfig("dev_prov_timeout_sec")
                           ? config_->GetUint32("dev_prov_timeout_sec", false, 0)
                           : kDefaultProvisionTimeoutSec;
    seconds = std::max<uint32_t>(seconds, 1);
    // Widened before the multiplication: in 32 bits, 4294968 seconds times 1000 would already
    // wrap. The default of 60 gives 60000.
    result = https_post(url, body, &answer, static_cast<int64_t>(seconds) * 1000);
  } else {
    result = MockOtapResponse(*config_, url, body, &answer);
  }
  SendOXAEvent(owner_, CreateOtapAuthenticateResp(result, answer));
}

void DeviceProvisionHandler::HandleEapAuthenticateReq(const OXAEventPtr& event) {
  PROV_INFO("%s", "oxa::DeviceProvisionHandler::HandleEapAuthenticateReq");
  auto* request = static_cast<OXAEventEapAuthenticateReq*>(event.get());
  PROV_INFO("%s", "oxa::DeviceProvisionHandler::FillEapProvParams");
  // The request is filled in place and the same event object is forwarded, so whoever still holds
  // a pointer to it sees these fields change.
  request->pinHash = CaculateOtapPinHash(request->pinCode, request->username);
  // Placeholders: the network engine puts a fresh random nonce in place.
  request->nonce = "xxxxxx";
  request->keyparam = "yyyyy";
  request->deviceInfo = CreateDeviceInfo(*config_);
  request->deviceInfoJson = CreateDeviceInfoJson(*config_, request->username, request->pinCode,
                                                 request->application_id);
  // Looked up per request rather than kept, and an empty lookup function counts as no engine.
  OXAEventHandlerBase* engine = network_engine_ ? network_engine_() : nullptr;
  if (engine == nullptr) {
    // Exactly one answer per request, also without an engine.
    PROV_ERROR("%s: no network engine, EAP refused", "oxa::DeviceProvisionHandler");
    SendOXAEvent(owner_, std::make_shared<OXAEventEapAuthenticateResp>(-1));
    return;
  }
  SendOXAEvent(engine, event);
}

void DeviceProvisionHandler::OnEventEapAuthenticateResp(const OXAEventPtr& event) {
  PROV_INFO("%s", "oxa::DeviceProvisionHandler::OnEventEapAuthenticateResp");
  // Relayed unchanged, whether it reports success or failure.
  SendOXAEvent(owner_, event);
}

void DeviceProvisionHandler::HandleDeviceDelegationReq(const OXAEventPtr& event) {
  PROV_INFO("%s", kDelegationName);
  auto* request = static_cast<OXAEventDeviceDelegationReq*>(event.get());
  const std::string line =
      map2json({{"dev_delegation_application_id", request->application_id},
                {"tolm_delegation_primary_host_id", std::to_string(request->host_id)}});
  PROV_INFO("%s, delegation req: %s", kDelegationName, line.c_str());
  const std::string request_line = line + "\r\n";
  const uint16_t port = static_cast<uint16_t>(
      ReadOptionalNumber(*config_, "dev_delegation_service_port", kDefaultDelegationPort));
  const int32_t rcv_timeout =
      ReadOptionalNumber(*config_, "tolm_rcv_timeout_secs", kDefaultRcvTimeoutSec);
  const int32_t snd_timeout =
      ReadOptionalNumber(*config_, "tolm_snd_timeout_secs", kDefaultSndTimeoutSec);

  const int fd = tolm_socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    PROV_INFO("%s, TolmSocket fail!", kDelegationName);
    CreateAndSendDelegationError(-1);
    return;
  }
  // No return may come between here and tolm_close, or the socket would stay open.
  std::string answer;
  // Stays null as long as the steps succeed. The chain below stops at the first step that fails,
  // and each step relies on those before it.
  const char* failure = nullptr;
  // Whole seconds in the first word, the second left at zero.
  const int32_t snd[2] = {snd_timeout, 0};
  const int32_t rcv[2] = {rcv_timeout, 0};
  // This end is bound to the host id given in the request, with no fixed port.
  const sockaddr_in local = TolmAddress(request->host_id, 0);
  const sockaddr_in peer = TolmAddress(request->app_server_host_id, port);
  // Set before the connect, so the limits are in place for the write and the read that follow.
  if (tolm_setsockopt(fd, kTolmSolSocket, kTolmSoSndTimeo, snd, sizeof(snd)) < 0 ||
      tolm_setsockopt(fd, kTolmSolSocket, kTolmSoRcvTimeo, rcv, sizeof(rcv)) < 0) {
    failure = ", TolmSetSockOpt fail!";
  } else if (tolm_bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) < 0) {
    failure = ", TolmBind fail!";
  } else if (tolm_connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) < 0) {
    failure = ", TolmConnect fail!";
  } else if (writen(fd, request_line.data(), static_cast<int>(request_line.size())) < 0) {
    failure = ", writen fail!";
  } else if (readline(fd, &answer, "\r\n") < 0) {
    failure = ", readline fail!";
  } else if (!ends_with(answer, "\r\n")) {
    // readline can succeed with a text that lacks its end mark; refusing it keeps a cut-off answer
    // from being parsed.
    failure = ", incomplete resp!";
  }
  // Reached after success and after failure, and before the owner is told.
  tolm_close(fd);
  if (failure != nullptr) {
    PROV_INFO("%s%s", kDelegationName, failure);
    CreateAndSendDelegationError(-1);
    return;
  }
  CreateAndSendDelegationResp(answer);
}

void DeviceProvisionHandler::CreateAndSendDelegationResp(const std::string& answer) {
  static const char kName[] = "oxa::DeviceProvisionHandler::CreateAndSendDelegationResp";
  PROV_INFO("%s", kName);  // the answer carries a PIN code: not logged
  StringMap map;
  json2map(answer, &map);
  // The result member decides: if it is missing or empty, the owner gets -1, as for a socket
  // failure.
  auto result = map.find("tolm_delegation_result");
  if (result == map.end() || result->second.empty()) {
    PROV_INFO("%s, incomplete resp!", kName);
    CreateAndSendDelegationError(-1);
    return;
  }
  const int32_t code = StringToInt32(result->second);
  if (code != 0) {
    // The peer's own code is passed on: "7" reaches the owner as 7, where local failures are -1.
    CreateAndSendDelegationError(code);
    return;
  }
  auto response = std::make_shared<OXAEventDeviceDelegationResp>(0);
  // A member that the answer lacks becomes an empty text here; the result is still 0.
  response->username = map["tolm_delegation_username"];
  response->pincode = map["tolm_delegation_pincode"];
  SendOXAEvent(owner_, response);
}

void DeviceProvisionHandler::CreateAndSendDelegationError(int32_t code) {
  PROV_INFO("%s", "oxa::DeviceProvisionHandler::CreateAndSendDelegationError");
  SendOXAEvent(owner_, std::make_shared<OXAEventDeviceDelegationResp>(code));
}

}  // namespace oxa
