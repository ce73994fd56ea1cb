/*
 * Turns event types and results into text and carries events to their handlers. SendTolmEvent
 * calls the receiver's HandleTolmEvent; the TolmEventHandlerBase version posts a task to its
 * runner, which later calls processTolmEvent. An event that cannot be posted is logged and
 * dropped, and the sender gets no sign of it.
 */
#include "device/tolm_event.h"

#include "base/bind.h"
#include "base/logging.h"

namespace oxa {

const char* TolmEventTypeName(int32_t type) {
  static const char* const kNames[] = {
      "NotProvisionedIndication", "ProvisionedIndication",   "DeviceProvisionReq",
      "DeviceStatusIndication",   "SetUserCredentialReq",    "SetUserCredentialResp",
      "DeviceResumeReq",          "DatabaseUnlockedIndication", "DatabaseLockedIndication",
      "DeviceStatusQuery",        "DeviceStatusAnswer",      "DevicePolicyUpdated",
      "UpdatedDevicePolicyWaiting", "DeviceProvisionResp",   "UserCredentialValidation",
      "DeviceResumeResp",         "DeviceStopedIndication",  "DeviceDelegationReq",
      "DeviceDelegationResp",     "DeviceCommonIndication"};
  // Types count from 1, so type 3 reads kNames[2], "DeviceProvisionReq". The bound must match the
  // table's 20 entries.
  if (type >= 1 && type <= 20) return kNames[type - 1];
  if (type == TolmAppServerStatusIndication) return "AppServerStatusIndication";
  return "Unknown";
}

std::string TolmEventResultResp::ToString() const {
  // Code 0 ignores the text; code 5 with text "busy" gives "failure, error_code(5: busy)".
  if (error_code == 0) return "success";
  return "failure, error_code(" + std::to_string(error_code) + ": " + text + ")";
}

void TolmEventHandlerBase::HandleTolmEvent(const TolmEventPtr& event) {
  if (!tolm_task_runner_) {
    LOG(ERROR) << GetName() << ": no event loop, Tolm event dropped";
    return;
  }
  static constexpr base::Location kFrom("oxa::TolmEventHandlerBase::HandleTolmEvent");
  if (!tolm_task_runner_->PostTask(
          kFrom, base::BindOnce(
                     [](TolmEventHandlerBase* self, const std::shared_ptr<bool>& alive,
                        const TolmEventPtr& e) {
                       // The raw self pointer does not keep the handler alive, so the shared flag,
                       // held by the task itself, is read before self is touched.
                       if (*alive) self->processTolmEvent(e);
                     },
                     this, alive_, event)))
    LOG(ERROR) << GetName() << ": event loop has quit, Tolm event dropped";
}

void SendTolmEvent(TolmEventHandler* receiver, const TolmEventPtr& event) {
  TolmEventPtr copy = event;
  receiver->HandleTolmEvent(copy);
}

}  // namespace oxa
