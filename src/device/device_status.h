// The device status triple: provision status, launch status and a launch
// sub-status read through the table the launch status selects.
#ifndef DEVICE_DEVICE_STATUS_H_
#define DEVICE_DEVICE_STATUS_H_

#include <cstdint>
#include <string>

namespace oxa {

enum TolmDeviceProvisionStatus : int32_t {
  kProvisionNull = 0,
  kProvisionUnauthorized = 1,
  kProvisionAuthorized = 2,
  kProvisionHostProhibited = 3,
  kProvisionLocked = 4,
};

enum TolmDeviceLaunchStatus : int32_t {
  kLaunchNull = 0,
  kLaunchUninitialized = 1,
  kLaunchStoped = 2,
  kLaunchActivating = 3,
  kLaunchActivateFailure = 4,
  kLaunchResuming = 5,
  kLaunchResumeFailure = 6,
  kLaunchRunning = 7,
  kLaunchProvisionAbnormal = 8,
  kLaunchRuntimeError = 9,
  kLaunchStopping = 10,
};

enum TolmDeviceActivatingStatus : int32_t {
  kActivatingWaitingProvisionReq = 1,
  kActivatingOtapAuthenticating = 2,
  kActivatingL1Activating = 3,
  kActivatingEapAuthenticating = 4,
  kActivatingL2Activating = 5,
  kActivatingDownLoadingPolicy = 6,
  kActivatingWaitingDatabaseKey = 7,
  kActivatingSavingProvisionInfo = 8,
  kActivatingSavingPolicy = 9,
};

enum TolmDeviceResumingStatus : int32_t {
  kResumingWaitingResumeReq = 1,
  kResumingLoadingProvisionInfo = 2,
  kResumingL1Resuming = 3,
  kResumingL2Resuming = 4,
  kResumingLoadedProvisionInfo = 5,
};

enum TolmDeviceStoppingStatus : int32_t {
  kStoppingBegin = 0,
  kStoppingPolicyHandler = 1,
  kStoppingNetworkEngine = 2,
};

enum TolmDeviceNetworkStatus : int32_t {
  kNetworkNormal = 0,
  kNetworkNotAvailable = 1,
};

enum TolmDeviceErrorCode : int32_t {
  Not_RYL_User = 1,
  Provision_Auth_Failed = 2,
  Connect_Refuse = 3,
  Network_Not_Available = 4,
  DB_Error = 5,
  IO_Error = 6,
  Compliance_Check_Failed = 7,
  EAP_Authorization_Failed = 8,
  OTAP_Authorization_Failed = 9,
  Load_Resume_Info_Failed = 10,
  L1_Activate_Failed = 11,
  L1_Resume_Failed = 12,
  Decrypt_Database_Failed = 13,
  L2_Activate_Failed = 14,
  L2_Resume_Failed = 15,
  Provision_Timeout = 16,
  Check_DB_Version_Failed = 17,
  Resume_Timeout = 18,
};

// Names of the values; "unknown" for any other value. Pure, any thread.
const char* TolmDeviceProvisionStatusName(int32_t value);
const char* TolmDeviceLaunchStatusName(int32_t value);
const char* TolmDeviceActivatingStatusName(int32_t value);
const char* TolmDeviceResumingStatusName(int32_t value);
const char* TolmDeviceStoppingStatusName(int32_t value);
const char* TolmDeviceNetworkStatusName(int32_t value);
const char* TolmDeviceErrorCodeName(int32_t value);
// The sub-status name under |launch|; null when that launch status has no
// sub-status table.
const char* TolmDeviceSubStatusName(int32_t launch, int32_t sub);

struct TolmDeviceStatus {
  int32_t provision_status = 0;
  int32_t launch_status = 0;
  int32_t launch_sub_status = 0;

  bool operator==(const TolmDeviceStatus&) const = default;
};

// "ProvisionStatus(1:Unauthorized), LaunchStatus(3:Activating),
// LaunchSubStatus(2:OTAP_Authenticating)"; without a sub-status table the
// text ends after "LaunchStatus(...), ".
std::string TolmDeviceStatusText(const TolmDeviceStatus& status);

}  // namespace oxa

#endif  // DEVICE_DEVICE_STATUS_H_
