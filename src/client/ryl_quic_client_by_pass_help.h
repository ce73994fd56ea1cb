// The device's side of the NAT-traversal dialogue of one layer-two
// connection: four STUN detections, the NAT check with the target (types 10
// and 11), the hole test (types 12 and 13), and the direct path switched on
// (type 14). Runs on its owner's loop; no locks.
#ifndef CLIENT_RYL_QUIC_CLIENT_BY_PASS_HELP_H_
#define CLIENT_RYL_QUIC_CLIENT_BY_PASS_HELP_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "client/layer_one_direct_connect_cfg.h"
#include "client/nat_traversal_messages.h"

namespace net {

class LayerOneByPassLowPortIf;
class LayerOneByPassRequesterIf;

// What the device helper needs of its layer-two client.
class RylQuicClientByPassOwnerIf {
 public:
  virtual ~RylQuicClientByPassOwnerIf() = default;
  virtual bool IsLayerTwo() = 0;
  virtual void SendTransferMessage(uint8_t type, const char* body, int32_t length) = 0;
  // Stops by-pass; the owner's stop resets this helper.
  virtual void StopLayerOneByPassMode(bool notify) = 0;
  virtual void ReportByPassResult(bool result, int32_t value) = 0;
  virtual void ReportByPassServerAddress(const std::string& address) = 0;
  virtual LayerOneByPassLowPortIf* GetByPassLowPort() = 0;
  // The owner's by-pass visitor, which takes the low port's results.
  virtual LayerOneByPassRequesterIf* GetByPassRequester() = 0;
};

class RylQuicClientByPassHelp {
 public:
  enum Status : int32_t {
    kIdle = 1,
    kDetecting = 2,
    kWaitNatCheckRsp = 3,
    kWaitHoleTestRsp = 4,
    kByPassDataOn = 5,
  };
  // The hole test the device asks for, and its start delay.
  static constexpr uint32_t kHoleTestSeconds = 5;
  static constexpr int32_t kHoleTestDelayMs = 5;

  explicit RylQuicClientByPassHelp(RylQuicClientByPassOwnerIf* owner) : owner_(owner) {}

  // |rules| follow the owner's own by-pass host address.
  void set_value_rules(const NatValueRules& rules) { rules_ = rules; }

  void StartNewNATHoleDetect();
  void OnNATNewHoleDone(const LayerOneDirectConnectCfg& config);
  void HandleNATCheckResponse(const char* body, size_t length);
  void HandleNATHoleResponse(const char* body, size_t length);
  void Reset();

  int32_t status() const { return status_; }
  // The NAT type of the device's own last detection, and the one the
  // target's NAT check response reported.
  int32_t own_nat_type() const { return own_.nat_type; }
  int32_t remote_nat_type() const { return remote_.nat_type; }

 private:
  bool StatusIs(int32_t expected, const char* where);

  RylQuicClientByPassOwnerIf* const owner_;
  NatValueRules rules_;
  int32_t status_ = kIdle;
  int32_t detections_ = 0;
  LayerOneDirectConnectCfg stored_[3];
  LayerOneDirectConnectCfg own_;
  LayerOneDirectConnectCfg remote_;
  uint32_t transaction_ = 0;
};

}  // namespace net

#endif  // CLIENT_RYL_QUIC_CLIENT_BY_PASS_HELP_H_
