// The target's side of the NAT-traversal dialogue of one layer-two
// connection: its own detection answering the device's NAT check (types 10
// and 11), its hole test (types 12 and 13), and the direct path switched on
// (type 14) or stopped (type 15). Runs on its owner's loop; no locks.
//
// Beyond the bare dialogue it refuses a detection result while no NAT check
// runs, a hole test before its own detection succeeded, and a data start
// before its hole test did: from empty records a test would bind and probe
// 0.0.0.0.
#ifndef CLIENT_RYL_QUIC_SERVER_BY_PASS_HELP_H_
#define CLIENT_RYL_QUIC_SERVER_BY_PASS_HELP_H_

#include <cstddef>
#include <cstdint>

#include "client/layer_one_direct_connect_cfg.h"
#include "client/nat_traversal_messages.h"
#include "transport/korvane_layer_one_direct_connection_if.h"

namespace net {

class LayerOneByPassLowPortIf;

// What the target helper needs of its server connection (RylQuicServer).
class RylQuicServerByPassOwnerIf {
 public:
  virtual ~RylQuicServerByPassOwnerIf() = default;
  virtual LayerOneByPassLowPortIf* GetTolmSocketLowPort() = 0;
  virtual void SendTransferMessage(uint8_t type, const char* body, int32_t length) = 0;
  // Stops the direct path and resets this helper.
  virtual void StopLayerOneByPassMode() = 0;
  // The by-pass visitor the server registers with the low port.
  virtual LayerOneByPassRequesterIf* GetByPassVisitor() = 0;
};

class RylQuicServerByPassHelp {
 public:
  enum Status : int32_t { kIdle = 1, kNatCheckRunning = 2, kHoleTestRunning = 4 };
  // A device's NAT check answered this long before the hole test starts.
  static constexpr int32_t kHoleTestDelayMs = 1000;

  explicit RylQuicServerByPassHelp(RylQuicServerByPassOwnerIf* owner) : owner_(owner) {}

  void set_value_rules(const NatValueRules& rules) { rules_ = rules; }

  void HandleMsgNATCheckReq(const char* body, size_t length);
  void OnNATNewHoleDone(const LayerOneDirectConnectCfg& config);
  void HandleMsgNATHoleTestReq(const char* body, size_t length);
  void OnHoleTestDone(const HoleTestResult& result);
  void HandleMsgNATByPassDataStartReq(const char* body, size_t length);
  void HandleMsgNATByPassDataStopReq(const char* body, size_t length);
  void Reset();

  int32_t last_status() const { return last_status_; }

 private:
  RylQuicServerByPassOwnerIf* const owner_;
  NatValueRules rules_;
  int32_t last_status_ = kIdle;
  // This connection's own detection answered the current type 10 with
  // can_bypass set, and its hole test then succeeded.
  bool detected_ = false;
  bool hole_test_passed_ = false;
  LayerOneDirectConnectCfg own_;
  LayerOneDirectConnectCfg peer_;
  uint32_t transaction_ = 1;
};

}  // namespace net

#endif  // CLIENT_RYL_QUIC_SERVER_BY_PASS_HELP_H_
