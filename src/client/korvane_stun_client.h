// One STUN client of the layer-one by-pass: runs the NAT behaviour test
// (platform/stun_behavior_test.h) on its "stunclient" thread for one server
// and reports the result to its visitor, the direct connection.
#ifndef CLIENT_KORVANE_STUN_CLIENT_H_
#define CLIENT_KORVANE_STUN_CLIENT_H_

#include <cstdint>
#include <memory>
#include <string>

#include "client/layer_one_direct_connect_cfg.h"
#include "platform/stun_behavior_test.h"

namespace base {
class Thread;
}

// Receives a detection's result on the client's thread, with the ticket
// the detection was started with, so each result finds its own request.
class KorvaneSTUNClientVisitorIf {
 public:
  virtual ~KorvaneSTUNClientVisitorIf() = default;
  virtual void OnNATNewHoleDone(uint64_t ticket, const net::LayerOneDirectConnectCfg& config) = 0;
};

class KorvaneSTUNClient {
 public:
  // The platform's run call; tests replace it.
  using RunFunction = int (*)(const platform::StunRequestRecord* request,
                              platform::StunResultRecord* result);

  KorvaneSTUNClient(std::shared_ptr<base::Thread> thread, const std::string& server_host,
                    uint16_t server_port);
  virtual ~KorvaneSTUNClient();
  KorvaneSTUNClient(const KorvaneSTUNClient&) = delete;
  KorvaneSTUNClient& operator=(const KorvaneSTUNClient&) = delete;

  // Not owned; a detection reports to the visitor set when it started.
  virtual void SetVisitor(KorvaneSTUNClientVisitorIf* visitor);
  // A test bound to |local_address| ("", "0.0.0.0" or "::": any) and port 0.
  virtual void StartGetNewHole(uint64_t ticket, const std::string& local_address);
  // A test bound to the unspecified address and |local_port|.
  virtual void StartGetNewHole(uint64_t ticket, uint16_t local_port);

  const std::string& server_host() const { return server_host_; }
  uint16_t server_port() const { return server_port_; }
  const std::string& thread_name() const;
  void set_run_function_for_testing(RunFunction run) { run_ = run; }

  // The result of one run as the by-pass sees it: binding success gives
  // can_bypass 1 and the addresses, behaviour success the NAT type; a
  // non-zero |run_result| gives the empty result.
  static net::LayerOneDirectConnectCfg ConvertResult(int run_result,
                                                     const platform::StunResultRecord& result);

 private:
  void StartGetNewHoleImpl(uint64_t ticket, const std::string& local_address, uint16_t local_port);

  KorvaneSTUNClientVisitorIf* visitor_ = nullptr;
  const std::string server_host_;
  const uint16_t server_port_;
  const std::shared_ptr<base::Thread> thread_;
  RunFunction run_ = &platform::StunRunTest;
};

#endif  // CLIENT_KORVANE_STUN_CLIENT_H_
