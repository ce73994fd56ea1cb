// OXA events: the reference-counted engine events that carry work between
// components on different module threads. value = (group << 8) | index.
//
// Text forms (ToString) serve the hand-over trace only; they never hold a
// PIN, a PIN hash, key parameters, keys or the provisioning body.
#ifndef ENGINE_OXA_EVENT_H_
#define ENGINE_OXA_EVENT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace oxa {

// Declared only, which is enough because events hold plain pointers to it and never look inside.
class DatabaseService;
struct DeviceInfo;

// Values are written out because the high byte carries the group: 257 is (1 << 8) | 1, 514 is (2
// << 8) | 2 and 777 is (3 << 8) | 9. The numbering has gaps, such as 517 and 518, so don't rely on
// consecutive values. The enum is unscoped, which puts these names straight into the namespace;
// the event classes carry the OXAEvent prefix and so don't clash with them.
enum OXAEventType : int32_t {
  OtapAuthenticateReq = 257,
  OtapAuthenticateResp = 258,
  LayerOneActiveConnectReq = 259,
  LayerOneActiveConnectResp = 260,
  EapAuthenticateReq = 261,
  EapAuthenticateResp = 262,
  LayerTwoActiveConnectReq = 263,
  LayerTwoActiveConnectResp = 264,
  DeviceProvisionTimeout = 265,
  DeviceResumeTimeout = 514,
  LayerOneResumeConnectReq = 515,
  LayerOneResumeConnectResp = 516,
  LayerTwoResumeConnectReq = 519,
  LayerTwoResumeConnectResp = 520,
  DeviceCanStartPolicySynchronizer = 521,
  DevicePolicyDownloaded = 522,
  DevicePolicyCanSave = 523,
  DevicePolicySaved = 524,
  DeviceDelegationReq = 525,
  DeviceDelegationResp = 526,
  StatusIndication = 777,
  AppServerRegisterReq = 1025,
  AppServerRegisterResp = 1026,
  AppServerActived = 1028,
  AppServerPolicyUpdated = 1029,
  DevicePolicyUpdated = 1030,
  AppServerStatusIndication = 1031,
  AppServerConfig = 1032,
  AppServerRestartIndication = 1033,
  ConfigUpdated = 1536,
  DeviceInitialize = 1792,
  DeviceStart = 1793,
  DeviceStop = 1794,
  AppServerStart = 2049,
  StopNetworkEngineReq = 2305,
  StopNetworkEngineResp = 2306,
};

// The name of a type value; "unknown" for any other value.
const char* OXAEventTypeName(int32_t type);

// Base of all events: a type fixed at construction plus whatever fields a derived class adds.
// Events travel as OXAEventPtr, so sender and receiver can share one object across threads, and
// copying is disabled. The fields have no lock, so a sender should finish filling them before the
// hand-over.
class OXAEvent {
 public:
  explicit OXAEvent(int32_t type) : type_(type) {}
  virtual ~OXAEvent() = default;
  OXAEvent(const OXAEvent&) = delete;
  OXAEvent& operator=(const OXAEvent&) = delete;

  int32_t GetEventType() const { return type_; }
  const char* GetEventTypeName() const { return OXAEventTypeName(type_); }
  // The payload as text; empty for events without a text form.
  virtual std::string ToString() const { return std::string(); }

 private:
  // Const, so any thread holding the event can read it without synchronization.
  const int32_t type_;
};

using OXAEventPtr = std::shared_ptr<OXAEvent>;

// An event without payload of a fixed type.
template <int32_t kType>
class OXAEventNoPayload : public OXAEvent {
 public:
  // The type is part of the class, so a default-constructed object is complete. ToString stays the
  // empty base version.
  OXAEventNoPayload() : OXAEvent(kType) {}
};

class OXAEventOtapAuthenticateReq : public OXAEvent {
 public:
  OXAEventOtapAuthenticateReq() : OXAEvent(OtapAuthenticateReq) {}
  std::string ToString() const override;

  // The only payload field that ToString prints.
  std::string username;
  std::string pinCode;  // secret
};

// Carries either a failure code or the full set of host data. The default constructor leaves
// result at 0, which reads as success, so a failure has to be given through the other constructor
// or set afterwards.
class OXAEventOtapAuthenticateResp : public OXAEvent {
 public:
  OXAEventOtapAuthenticateResp() : OXAEvent(OtapAuthenticateResp) {}
  explicit OXAEventOtapAuthenticateResp(int32_t r) : OXAEvent(OtapAuthenticateResp), result(r) {}
  std::string ToString() const override;
  // Copies the list and replaces any ids stored earlier.
  void set_appserver_ids(const std::vector<uint32_t>& ids) { appserver_ids = ids; }

  // 0 means success; any other value is traced as "Failure".
  int32_t result = 0;
  uint32_t host_id = 0;
  std::string gateway_addr;
  std::vector<uint32_t> appserver_ids;
  std::string host_key;  // secret ("km")
  std::string kt;        // secret
  std::string ka;        // secret
  std::string eap_pin_id;  // secret
  std::string stun_server_host;
  int32_t stun_server_port = 0;
};

// 259 and 515 share their fields.
class OXAEventLayerOneConnectReq : public OXAEvent {
 public:
  std::string ToString() const override;

  uint32_t host_id = 0;
  std::string host_key;  // secret
  std::string gateway_port;
  std::string local_host;
  // 0 means none, and the trace then omits it.
  int32_t server_id = 0;
  // Borrowed: the event doesn't delete it, so the object must stay alive until the receiver has
  // finished with the event.
  DatabaseService* db_service = nullptr;
  std::vector<std::string> gateway_addr_list;

 protected:
  // Protected, so this field set can't be created on its own; the two derived classes below pass
  // 259 or 515.
  explicit OXAEventLayerOneConnectReq(int32_t type) : OXAEvent(type) {}
};

class OXAEventLayerOneActiveConnectReq : public OXAEventLayerOneConnectReq {
 public:
  OXAEventLayerOneActiveConnectReq() : OXAEventLayerOneConnectReq(LayerOneActiveConnectReq) {}
};
class OXAEventLayerOneResumeConnectReq : public OXAEventLayerOneConnectReq {
 public:
  OXAEventLayerOneResumeConnectReq() : OXAEventLayerOneConnectReq(LayerOneResumeConnectReq) {}
};

// 260, 264, 516 and 520.
class OXAEventConnectResp : public OXAEvent {
 public:
  std::string ToString() const override;

  // 0 means success and is traced as such; other codes are printed as numbers.
  int32_t error_code = 0;

 protected:
  OXAEventConnectResp(int32_t type, int32_t code) : OXAEvent(type), error_code(code) {}
};

// Binds the type value at compile time, so each alias below is a distinct class with the same
// single field. For example, OXAEventLayerOneActiveConnectResp(5) has type 260 and error code 5.
template <int32_t kType>
class OXAEventConnectRespOf : public OXAEventConnectResp {
 public:
  // Without an argument the response reports success.
  explicit OXAEventConnectRespOf(int32_t code = 0) : OXAEventConnectResp(kType, code) {}
};
using OXAEventLayerOneActiveConnectResp = OXAEventConnectRespOf<LayerOneActiveConnectResp>;
using OXAEventLayerTwoActiveConnectResp = OXAEventConnectRespOf<LayerTwoActiveConnectResp>;
using OXAEventLayerOneResumeConnectResp = OXAEventConnectRespOf<LayerOneResumeConnectResp>;
using OXAEventLayerTwoResumeConnectResp = OXAEventConnectRespOf<LayerTwoResumeConnectResp>;

// Holds everything for one authentication request, secrets included. Only some of it reaches the
// trace: application_id is left out along with the secret fields.
class OXAEventEapAuthenticateReq : public OXAEvent {
 public:
  OXAEventEapAuthenticateReq() : OXAEvent(EapAuthenticateReq) {}
  std::string ToString() const override;

  uint32_t host_id = 0;
  uint32_t appserver_id = 0;
  std::string username;
  std::string application_id;
  std::string pinCode;   // secret
  std::string pinHash;   // secret
  std::string nonce;
  std::string keyparam;  // secret
  // Shared ownership keeps the device info alive as long as the event does, even if the sender
  // drops its own reference.
  std::shared_ptr<DeviceInfo> deviceInfo;
  std::string eap_pin_id;      // secret
  std::string deviceInfoJson;  // holds the PIN hash: only its length is traced
};

// The keys are not set by either constructor. A sender reporting success fills them in before the
// hand-over, and they stay empty otherwise.
class OXAEventEapAuthenticateResp : public OXAEvent {
 public:
  OXAEventEapAuthenticateResp() : OXAEvent(EapAuthenticateResp) {}
  explicit OXAEventEapAuthenticateResp(int32_t code) : OXAEvent(EapAuthenticateResp), error_code(code) {}
  std::string ToString() const override;

  // 0 means success, for which ToString returns an empty text.
  int32_t error_code = 0;
  std::string host_key;    // secret
  std::string second_key;  // secret
};

// 263 and 519.
class OXAEventLayerTwoConnectReq : public OXAEvent {
 public:
  std::string ToString() const override;

  uint32_t host_id = 0;
  uint32_t appserver_id = 0;
  std::string host_key;  // secret

 protected:
  // Protected for the same reason as in the layer-one request: the derived classes choose between
  // 263 and 519.
  explicit OXAEventLayerTwoConnectReq(int32_t type) : OXAEvent(type) {}
};
class OXAEventLayerTwoActiveConnectReq : public OXAEventLayerTwoConnectReq {
 public:
  OXAEventLayerTwoActiveConnectReq() : OXAEventLayerTwoConnectReq(LayerTwoActiveConnectReq) {}
};
class OXAEventLayerTwoResumeConnectReq : public OXAEventLayerTwoConnectReq {
 public:
  OXAEventLayerTwoResumeConnectReq() : OXAEventLayerTwoConnectReq(LayerTwoResumeConnectReq) {}
};

// 265 and 514.
class OXAEventTimeout : public OXAEvent {
 public:
  std::string ToString() const override;

  // Says which session the timeout was set for; it is the sole payload and the only thing traced.
  int32_t session_id = 0;

 protected:
  // The derived constructors default the id to 0, so pass one whenever the receiver has to tell
  // sessions apart.
  OXAEventTimeout(int32_t type, int32_t id) : OXAEvent(type), session_id(id) {}
};
class OXAEventDeviceProvisionTimeout : public OXAEventTimeout {
 public:
  explicit OXAEventDeviceProvisionTimeout(int32_t id = 0) : OXAEventTimeout(DeviceProvisionTimeout, id) {}
};
class OXAEventDeviceResumeTimeout : public OXAEventTimeout {
 public:
  explicit OXAEventDeviceResumeTimeout(int32_t id = 0) : OXAEventTimeout(DeviceResumeTimeout, id) {}
};

class OXAEventDeviceCanStartPolicySynchronizer : public OXAEvent {
 public:
  OXAEventDeviceCanStartPolicySynchronizer() : OXAEvent(DeviceCanStartPolicySynchronizer) {}
  std::string ToString() const override;

  uint32_t host_id = 0;
  uint32_t eap_service_host_id = 0;
  int32_t eap_service_port = 0;
  // Not owned; it has to outlive the handling of this event.
  DatabaseService* db_service = nullptr;
};

class OXAEventDevicePolicyDownloaded : public OXAEvent {
 public:
  OXAEventDevicePolicyDownloaded() : OXAEvent(DevicePolicyDownloaded) {}
  // A fixed text, since there is no payload to show.
  std::string ToString() const override { return "()"; }
};

class OXAEventDevicePolicyCanSave : public OXAEvent {
 public:
  OXAEventDevicePolicyCanSave() : OXAEvent(DevicePolicyCanSave) {}
  std::string ToString() const override;

  // Borrowed like db_service in the other events, and null until the sender sets it.
  DatabaseService* DBService = nullptr;
};

class OXAEventDevicePolicySaved : public OXAEvent {
 public:
  OXAEventDevicePolicySaved() : OXAEvent(DevicePolicySaved) {}
  std::string ToString() const override { return "OXAEventDevicePolicySaved ()"; }
};

// Asks on behalf of one application, naming both the device host and the application server host
// by id.
class OXAEventDeviceDelegationReq : public OXAEvent {
 public:
  OXAEventDeviceDelegationReq() : OXAEvent(DeviceDelegationReq) {}
  std::string ToString() const override;

  std::string application_id;
  uint32_t host_id = 0;
  uint32_t app_server_host_id = 0;
};

// Answers the delegation request. The default constructor means success with empty credentials, so
// the username and pincode have to be assigned before sending.
class OXAEventDeviceDelegationResp : public OXAEvent {
 public:
  OXAEventDeviceDelegationResp() : OXAEvent(DeviceDelegationResp) {}
  explicit OXAEventDeviceDelegationResp(int32_t r) : OXAEvent(DeviceDelegationResp), result(r) {}
  std::string ToString() const override;

  // Any non-zero value makes ToString return "Failure" without the username.
  int32_t result = 0;
  std::string username;
  std::string pincode;  // secret
};

class OXAEventStatusIndication : public OXAEvent {
 public:
  OXAEventStatusIndication() : OXAEvent(StatusIndication) {}
  // Copies the text, so the caller's string may change or go away afterwards.
  OXAEventStatusIndication(int32_t s, const std::string& t)
      : OXAEvent(StatusIndication), status(s), text(t) {}
  std::string ToString() const override;

  int32_t status = 0;
  std::string text;
};

using OXAEventDeviceInitialize = OXAEventNoPayload<DeviceInitialize>;
using OXAEventDeviceStart = OXAEventNoPayload<DeviceStart>;

// Has no ToString of its own, so stop_value does not show in the debug trace.
class OXAEventDeviceStop : public OXAEvent {
 public:
  explicit OXAEventDeviceStop(int32_t value = 0) : OXAEvent(DeviceStop), stop_value(value) {}

  int32_t stop_value = 0;
};

// Also without a text form: the trace shows the type name but not host_id.
class OXAEventStopNetworkEngineReq : public OXAEvent {
 public:
  OXAEventStopNetworkEngineReq() : OXAEvent(StopNetworkEngineReq) {}

  uint32_t host_id = 0;
};

class OXAEventStopNetworkEngineResp : public OXAEvent {
 public:
  // Sets the first number only; second stays 0 unless it is assigned after construction.
  explicit OXAEventStopNetworkEngineResp(int32_t first = 0)
      : OXAEvent(StopNetworkEngineResp), value(first) {}

  int32_t value = 0;
  int32_t second = 0;
};

}  // namespace oxa

#endif  // ENGINE_OXA_EVENT_H_
