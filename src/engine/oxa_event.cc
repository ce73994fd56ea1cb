/*
 * Turns events into text for the hand-over trace. One function maps a type value to its name, and
 * the ToString overrides render the payload fields of their event class. Most forms list fields as
 * name(value), and the response forms first reduce a result code to a word or a code. Secret
 * fields are left out on purpose, so a new field has to be judged before it is added to a text
 * here.
 */
#include "engine/oxa_event.h"

#include <sstream>

namespace oxa {

const char* OXAEventTypeName(int32_t type) {
  switch (type) {
// The case label and the returned string come from the same token, so a name can't drift from its
// enumerator. A value added to OXAEventType needs a line here as well, or it is traced as
// "unknown".
#define OXA_EVENT_NAME_(name) \
  case name:                  \
    return #name;
    OXA_EVENT_NAME_(OtapAuthenticateReq)
    OXA_EVENT_NAME_(OtapAuthenticateResp)
    OXA_EVENT_NAME_(LayerOneActiveConnectReq)
    OXA_EVENT_NAME_(LayerOneActiveConnectResp)
    OXA_EVENT_NAME_(EapAuthenticateReq)
    OXA_EVENT_NAME_(EapAuthenticateResp)
    OXA_EVENT_NAME_(LayerTwoActiveConnectReq)
    OXA_EVENT_NAME_(LayerTwoActiveConnectResp)
    OXA_EVENT_NAME_(DeviceProvisionTimeout)
    OXA_EVENT_NAME_(DeviceResumeTimeout)
    OXA_EVENT_NAME_(LayerOneResumeConnectReq)
    OXA_EVENT_NAME_(LayerOneResumeConnectResp)
    OXA_EVENT_NAME_(LayerTwoResumeConnectReq)
    OXA_EVENT_NAME_(LayerTwoResumeConnectResp)
    OXA_EVENT_NAME_(DeviceCanStartPolicySynchronizer)
    OXA_EVENT_NAME_(DevicePolicyDownloaded)
    OXA_EVENT_NAME_(DevicePolicyCanSave)
    OXA_EVENT_NAME_(DevicePolicySaved)
    OXA_EVENT_NAME_(DeviceDelegationReq)
    OXA_EVENT_NAME_(DeviceDelegationResp)
    OXA_EVENT_NAME_(StatusIndication)
    OXA_EVENT_NAME_(AppServerRegisterReq)
    OXA_EVENT_NAME_(AppServerRegisterResp)
    OXA_EVENT_NAME_(AppServerActived)
    OXA_EVENT_NAME_(AppServerPolicyUpdated)
    OXA_EVENT_NAME_(DevicePolicyUpdated)
    OXA_EVENT_NAME_(AppServerStatusIndication)
    OXA_EVENT_NAME_(AppServerConfig)
    OXA_EVENT_NAME_(AppServerRestartIndication)
    OXA_EVENT_NAME_(ConfigUpdated)
    OXA_EVENT_NAME_(DeviceInitialize)
    OXA_EVENT_NAME_(DeviceStart)
    OXA_EVENT_NAME_(DeviceStop)
    OXA_EVENT_NAME_(AppServerStart)
    OXA_EVENT_NAME_(StopNetworkEngineReq)
    OXA_EVENT_NAME_(StopNetworkEngineResp)
#undef OXA_EVENT_NAME_
  }
  return "unknown";
}

std::string OXAEventOtapAuthenticateReq::ToString() const {
  return "username(" + username + ")";
}

std::string OXAEventOtapAuthenticateResp::ToString() const {
  // Any non-zero result hides the other fields, which are filled in for a success.
  if (result != 0) return "Failure";
  std::ostringstream out;
  out << "Success, host_id(" << host_id << "), gateway_addr(" << gateway_addr
      << "), appserver_ids(";
  // The separator follows every id, so ids 5 and 9 print as "appserver_ids(5, 9, )".
  for (uint32_t id : appserver_ids) out << id << ", ";
  out << ")";
  return out.str();
}

std::string OXAEventLayerOneConnectReq::ToString() const {
  std::ostringstream out;
  out << "host_id(" << host_id << "), gateway_port(" << gateway_port << "), local_host("
      << local_host << ")";
  // A server_id of 0 counts as not set and leaves no trace in the text.
  if (server_id != 0) out << ", server_id(" << server_id << ")";
  out << ", gateway_addr_list([";
  for (const std::string& address : gateway_addr_list) out << address << ", ";
  out << "])";
  return out.str();
}

std::string OXAEventConnectResp::ToString() const {
  if (error_code == 0) return "Success";
  return "error_code(" + std::to_string(error_code) + ")";
}

std::string OXAEventEapAuthenticateReq::ToString() const {
  std::ostringstream out;
  // The PIN, its hash, the key parameters and eap_pin_id are missing here by intent. The device
  // info appears only as an address and the JSON only as a byte count.
  out << "host_id(" << host_id << "), username(" << username << "), appserver_id("
      << appserver_id << "), nonce(" << nonce << "), deviceInfo("
      << static_cast<const void*>(deviceInfo.get()) << "), deviceInfoJson("
      << deviceInfoJson.size() << ")";
  return out.str();
}

std::string OXAEventEapAuthenticateResp::ToString() const {
  // Success gives an empty text, so the debug trace line reads "[EapAuthenticateResp: ]", unlike
  // the "Success" of the connect responses.
  if (error_code == 0) return std::string();
  return "error_code(" + std::to_string(error_code) + ")";
}

std::string OXAEventLayerTwoConnectReq::ToString() const {
  return "host_id(" + std::to_string(host_id) + "), appserver_id(" +
         std::to_string(appserver_id) + ")";
}

std::string OXAEventTimeout::ToString() const {
  return "session_id(" + std::to_string(session_id) + ")";
}

std::string OXAEventDeviceCanStartPolicySynchronizer::ToString() const {
  std::ostringstream out;
  // The service is printed as an address only; its type is just declared here, so its contents
  // can't be read.
  out << "OXAEventDeviceCanStartPolicySynchronizer host_id(" << host_id << "), EAP_service("
      << eap_service_host_id << ": " << eap_service_port << "), db_service("
      << static_cast<const void*>(db_service) << ")";
  return out.str();
}

std::string OXAEventDevicePolicyCanSave::ToString() const {
  std::ostringstream out;
  out << "OXAEventDevicePolicyCanSaveDBService(" << static_cast<const void*>(DBService) << ")";
  return out.str();
}

std::string OXAEventDeviceDelegationReq::ToString() const {
  return "application_id: " + application_id + ", host_id: " + std::to_string(host_id) +
         ", app_server_host_id: " + std::to_string(app_server_host_id);
}

std::string OXAEventDeviceDelegationResp::ToString() const {
  // The text shows the username but leaves out the pincode that comes with it.
  if (result != 0) return "Failure";
  return "username: " + username;
}

std::string OXAEventStatusIndication::ToString() const {
  // Status 3 with the text "up" gives "status(3: up)".
  return "status(" + std::to_string(status) + ": " + text + ")";
}

}  // namespace oxa
