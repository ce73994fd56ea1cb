/*
 * Turns the numeric device status values into names. Each of the plain name functions passes its
 * own static table, with the value that the first entry stands for, to one bounds-checked lookup,
 * so the strings must stay in the order of the enum values in the header. The sub-status function
 * picks among those functions by launch status, and the text function joins the three parts into
 * one line. The names are string literals, so callers never free them.
 */
#include "device/device_status.h"

#include <iterator>

namespace oxa {

namespace {

// N is deduced from the array, so a string added to a table widens the accepted range by itself.
template <size_t N>
const char* Lookup(const char* const (&names)[N], int32_t first, int32_t value) {
  // Testing against |first| before subtracting keeps the index from going negative. With first = 1
  // and nine names, value 9 reads index 8, while 10 gives 9 and is refused.
  if (value < first || value - first >= static_cast<int32_t>(N)) return "unknown";
  return names[value - first];
}

}  // namespace

const char* TolmDeviceProvisionStatusName(int32_t value) {
  static const char* const kNames[] = {"Null", "Unauthorized", "Authorized", "HostProhibited",
                                       "Locked"};
  return Lookup(kNames, 0, value);
}

const char* TolmDeviceLaunchStatusName(int32_t value) {
  static const char* const kNames[] = {"Null",           "Uninitialized",  "Stoped",
                                       "Activating",     "Activate_Failure", "Resuming",
                                       "Resume_Failure", "Running",        "Provision_Abnormal",
                                       "Runtime_Error",  "Stopping"};
  return Lookup(kNames, 0, value);
}

const char* TolmDeviceActivatingStatusName(int32_t value) {
  // The activating values start at 1, so 0 is "unknown" and 2 reads index 1,
  // "OTAP_Authenticating".
  static const char* const kNames[] = {
      "Waiting_Provision_Req", "OTAP_Authenticating", "L1_Activating",
      "EAP_Authenticating",    "L2_Activating",       "DownLoading_Policy",
      "Waiting_DatabaseKey",   "Saving_ProvisionInfo", "Saving_Policy"};
  return Lookup(kNames, 1, value);
}

const char* TolmDeviceResumingStatusName(int32_t value) {
  static const char* const kNames[] = {"Waiting_Resume_Req", "Loading_ProvisionInfo",
                                       "L1_Resuming", "L2_Resuming", "Loaded_ProvisionInfo"};
  return Lookup(kNames, 1, value);
}

const char* TolmDeviceStoppingStatusName(int32_t value) {
  static const char* const kNames[] = {"Stopping_Begin", "Policy_Handler_Stopping",
                                       "Network_Engine_Stopping"};
  return Lookup(kNames, 0, value);
}

const char* TolmDeviceNetworkStatusName(int32_t value) {
  static const char* const kNames[] = {"Normal", "Network_Not_Available"};
  return Lookup(kNames, 0, value);
}

const char* TolmDeviceErrorCodeName(int32_t value) {
  static const char* const kNames[] = {
      "Not_RYL_User",           "Provision_Auth_Failed",   "Connect_Refuse",
      "Network_Not_Available",  "DB_Error",                "IO_Error",
      "Compliance_Check_Failed", "EAP_Authorization_Failed", "OTAP_Authorization_Failed",
      "Load_Resume_Info_Failed", "L1_Activate_Failed",     "L1_Resume_Failed",
      "Decrypt_Database_Failed", "L2_Activate_Failed",     "L2_Resume_Failed",
      "Provision_Timeout",      "Check_DB_Version_Failed", "Resume_Timeout"};
  return Lookup(kNames, 1, value);
}

const char* TolmDeviceSubStatusName(int32_t launch, int32_t sub) {
  switch (launch) {
    case kLaunchActivating:
      return TolmDeviceActivatingStatusName(sub);
    // These three launch statuses share the error code table: launch 4 with sub-status 16 reads
    // index 15, "Provision_Timeout".
    case kLaunchActivateFailure:
    case kLaunchResumeFailure:
    case kLaunchRuntimeError:
      return TolmDeviceErrorCodeName(sub);
    case kLaunchResuming:
      return TolmDeviceResumingStatusName(sub);
    case kLaunchRunning:
      return TolmDeviceNetworkStatusName(sub);
    case kLaunchStopping:
      return TolmDeviceStoppingStatusName(sub);
    default:
      // Null means that no table applies, for example for launch status 2; "unknown" means that a
      // table applies but lacks the value.
      return nullptr;
  }
}

std::string TolmDeviceStatusText(const TolmDeviceStatus& status) {
  std::string text = "ProvisionStatus(" + std::to_string(status.provision_status) + ":" +
                     TolmDeviceProvisionStatusName(status.provision_status) + "), ";
  text += "LaunchStatus(" + std::to_string(status.launch_status) + ":" +
          TolmDeviceLaunchStatusName(status.launch_status) + "), ";
  // The null test is needed because appending a null char pointer to a std::string is undefined.
  if (const char* sub = TolmDeviceSubStatusName(status.launch_status, status.launch_sub_status))
    text += "LaunchSubStatus(" + std::to_string(status.launch_sub_status) + ":" + sub + ")";
  return text;
}

}  // namespace oxa
