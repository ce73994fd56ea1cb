// Tolm events: the numbered messages between the application object (the
// host's side) and an endpoint. Text forms never hold a PIN code or a key.
#ifndef DEVICE_TOLM_EVENT_H_
#define DEVICE_TOLM_EVENT_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/message_loop.h"
#include "device/device_status.h"

namespace oxa {

// Numbers the messages that pass between the host side and an endpoint, and supplies the classes
// that carry their payload. A constructor fixes the number; a receiver reads it through
// GetEventType and then casts to the matching class, so number and class must agree. Events cannot
// be copied and travel as shared pointers, with the sender filling the payload before handing one
// over. SendTolmEvent gives an event to a TolmEventHandler, which either handles it on the spot or
// posts it to its own loop.
enum TolmEventType : int32_t {
  NotProvisionedIndication = 1,
  ProvisionedIndication = 2,
  DeviceProvisionReqType = 3,
  DeviceStatusIndicationType = 4,
  SetUserCredentialReq = 5,
  SetUserCredentialResp = 6,
  DeviceResumeReq = 7,
  DatabaseUnlockedIndication = 8,
  DatabaseLockedIndication = 9,
  DeviceStatusQuery = 10,
  DeviceStatusAnswer = 11,
  TolmDevicePolicyUpdated = 12,
  UpdatedDevicePolicyWaiting = 13,
  DeviceProvisionResp = 14,
  UserCredentialValidation = 15,
  DeviceResumeResp = 16,
  DeviceStopedIndication = 17,
  TolmDeviceDelegationReq = 18,
  TolmDeviceDelegationResp = 19,
  DeviceCommonIndication = 20,
  TolmAppServerStatusIndication = 260,
};

// "Unknown" for any value outside the table (0 included).
const char* TolmEventTypeName(int32_t type);

class TolmEvent {
 public:
  explicit TolmEvent(int32_t type) : type_(type) {}
  virtual ~TolmEvent() = default;
  TolmEvent(const TolmEvent&) = delete;
  TolmEvent& operator=(const TolmEvent&) = delete;

  int32_t GetEventType() const { return type_; }
  static const char* GetEventTypeName(const TolmEvent& event) {
    return TolmEventTypeName(event.type_);
  }
  // The base text is empty, so a class that does not override this shows nothing of its payload.
  // The two classes with a userKey keep the key out of text that way.
  virtual std::string ToString() const { return std::string(); }

 private:
  // Const because receivers pick a static_cast by this number; a changed value would make them
  // read the object as another class.
  const int32_t type_;
};

using TolmEventPtr = std::shared_ptr<TolmEvent>;

template <int32_t kType>
class TolmEventNoPayload : public TolmEvent {
 public:
  TolmEventNoPayload() : TolmEvent(kType) {}
};
using TolmEventNotProvisionedIndication = TolmEventNoPayload<NotProvisionedIndication>;
using TolmEventProvisionedIndication = TolmEventNoPayload<ProvisionedIndication>;
using TolmEventSetUserCredentialReq = TolmEventNoPayload<SetUserCredentialReq>;

class TolmEventDeviceProvisionReq : public TolmEvent {
 public:
  TolmEventDeviceProvisionReq() : TolmEvent(DeviceProvisionReqType) {}
  std::string ToString() const override { return "username(" + username + ")"; }

  std::string username;
  std::string pinCode;  // secret
};

// Holds a copy of the status taken at construction. DeviceApplication reads the three numbers
// through the accessors to build the host's status record.
class TolmEventDeviceStatusIndication : public TolmEvent {
 public:
  explicit TolmEventDeviceStatusIndication(const TolmDeviceStatus& status)
      : TolmEvent(DeviceStatusIndicationType), status_(status) {}
  std::string ToString() const override { return TolmDeviceStatusText(status_); }

  int32_t provision_status() const { return status_.provision_status; }
  int32_t launch_status() const { return status_.launch_status; }
  int32_t launch_sub_status() const { return status_.launch_sub_status; }
  const TolmDeviceStatus& status() const { return status_; }

 private:
  TolmDeviceStatus status_;
};

// Made by the SetPassword export, where a null key or a length of zero or less gives an empty
// userKey.
class TolmEventSetUserCredentialResp : public TolmEvent {
 public:
  TolmEventSetUserCredentialResp() : TolmEvent(SetUserCredentialResp) {}

  std::string userKey;  // secret
};

// Made by the VerifyPassword export. It carries the same field as TolmEventSetUserCredentialResp,
// so the type number tells the two requests apart.
class TolmEventDeviceResumeReq : public TolmEvent {
 public:
  TolmEventDeviceResumeReq() : TolmEvent(DeviceResumeReq) {}

  std::string userKey;  // secret
};

// 14 and 16.
class TolmEventResultResp : public TolmEvent {
 public:
  std::string ToString() const override;

  // 0 in the default constructors of both subclasses, which pair it with a success text. The other
  // constructors take code and text from the caller as they are.
  int32_t error_code;
  std::string text;

 protected:
  TolmEventResultResp(int32_t type, int32_t code, std::string t)
      : TolmEvent(type), error_code(code), text(std::move(t)) {}
};

class TolmEventDeviceProvisionResp : public TolmEventResultResp {
 public:
  TolmEventDeviceProvisionResp() : TolmEventResultResp(DeviceProvisionResp, 0, "Provision Success") {}
  TolmEventDeviceProvisionResp(int32_t code, std::string t)
      : TolmEventResultResp(DeviceProvisionResp, code, std::move(t)) {}
};

class TolmEventDeviceResumeResp : public TolmEventResultResp {
 public:
  TolmEventDeviceResumeResp() : TolmEventResultResp(DeviceResumeResp, 0, "Resume Success") {}
  TolmEventDeviceResumeResp(int32_t code, std::string t)
      : TolmEventResultResp(DeviceResumeResp, code, std::move(t)) {}
};

class TolmEventUserCredentialValidation : public TolmEvent {
 public:
  TolmEventUserCredentialValidation() : TolmEvent(UserCredentialValidation) {}

  int32_t result = 0;
};

// On receiving this, DeviceApplication sets its state to kEngineStopped. The reason appears in the
// text form; the host's event record carries code 17 with its text zeroed.
class TolmEventDeviceStopedIndication : public TolmEvent {
 public:
  explicit TolmEventDeviceStopedIndication(int32_t r) : TolmEvent(DeviceStopedIndication), reason(r) {}
  std::string ToString() const override { return "reason(" + std::to_string(reason) + ")"; }

  int32_t reason;
};

class TolmEventDeviceDelegationReq : public TolmEvent {
 public:
  TolmEventDeviceDelegationReq() : TolmEvent(TolmDeviceDelegationReq) {}
  std::string ToString() const override { return "application_id: " + application_id; }

  std::string application_id;
};

// ToString gives the username alone, so neither result nor pincode shows in a line built from it.
class TolmEventDeviceDelegationResp : public TolmEvent {
 public:
  TolmEventDeviceDelegationResp() : TolmEvent(TolmDeviceDelegationResp) {}
  std::string ToString() const override { return "username: " + username; }

  int32_t result = 0;
  std::string username;
  std::string pincode;  // secret
};

class TolmEventDeviceCommonIndication : public TolmEvent {
 public:
  TolmEventDeviceCommonIndication(int32_t k, std::string d)
      : TolmEvent(DeviceCommonIndication), kind(k), details(std::move(d)) {}

  // Separate from the event number, which is 20 for this class. DeviceApplication builds host text
  // from the details for kind 2 and leaves it empty for other kinds.
  int32_t kind;
  std::string details;
};

// Anything that receives Tolm events.
class TolmEventHandler {
 public:
  virtual ~TolmEventHandler() = default;
  virtual void HandleTolmEvent(const TolmEventPtr& event) = 0;
};

// The application-side receiver: handles events synchronously on the
// caller's thread.
class TolmApplication : public TolmEventHandler {
 public:
  ~TolmApplication() override = default;
};

// The endpoint-side receiver: posts processTolmEvent to its loop. The posted
// task holds the event, not the receiver: the receiver stops its loop before
// it is destroyed.
class TolmEventHandlerBase : public TolmEventHandler {
 public:
  ~TolmEventHandlerBase() override = default;
  void HandleTolmEvent(const TolmEventPtr& event) override;
  virtual std::string GetName() const = 0;
  virtual void processTolmEvent(const TolmEventPtr& event) = 0;

  // From here on no task posted to this receiver calls it (call it on the
  // loop's thread, or once the loop has stopped).
  void StopReceivingTolmEvents() { *alive_ = false; }

 protected:
  // The pointer starts out null, so a derived receiver sets its runner before the first event
  // arrives.
  void set_tolm_task_runner(std::shared_ptr<base::SingleThreadTaskRunner> runner) {
    tolm_task_runner_ = std::move(runner);
  }

 private:
  std::shared_ptr<base::SingleThreadTaskRunner> tolm_task_runner_;
  // Held by shared pointer so that the flag can outlive the receiver. It is a plain bool without a
  // lock, which is why StopReceivingTolmEvents is tied to the loop's thread or a stopped loop.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Gives |event| to |receiver|; writes no trace.
void SendTolmEvent(TolmEventHandler* receiver, const TolmEventPtr& event);

}  // namespace oxa

#endif  // DEVICE_TOLM_EVENT_H_
