// Carries every UDP flow of the device (other than the DNS responder's) to
// the service's UDP proxy and back: one UdpSession per flow, keyed by the
// flow's description, closed after a silent idle period and removed 5 s
// after its close completed.
#ifndef VPN_UDP_UDP_SESSION_MANAGER_H_
#define VPN_UDP_UDP_SESSION_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/time.h"
#include "base/weak_ptr.h"
#include "vpn/flow_session.h"
#include "vpn/vpn_seams.h"

namespace net {

class NWTCPConnectionManager;
class UdpSession;

constexpr int64_t kUdpIdlePeriodMs = 300000;
constexpr int64_t kUdpRemovalDelayMs = 5000;

class UdpSessionManager : public UdpSessionManagerIf {
 public:
  // |connections| null: the process-wide connection manager.
  explicit UdpSessionManager(NWTCPConnectionManager* connections = nullptr);
  ~UdpSessionManager() override;

  void SetRuntimeLoop(base::MessageLoop* loop) override;
  void ProcessPacketIn(std::shared_ptr<VpnData> packet) override;
  void CloseAll() override;

  virtual void HandleClose(const FlowSession& key);
  void RemoveSession(const std::string& key);

  size_t session_count() const { return sessions_.size(); }
  std::shared_ptr<UdpSession> Find(const std::string& key) const;
  uint64_t dropped_packets() const { return dropped_.load(); }

  static void SetIdlePeriodForTesting(base::TimeDelta period);
  static base::TimeDelta idle_period();
  static void SetRemovalDelayForTesting(base::TimeDelta delay);

 private:
  void HandleProcessPacketIn();
  void HandlePacket(const std::shared_ptr<VpnData>& packet);

  std::map<std::string, std::shared_ptr<UdpSession>> sessions_;  // by description
  std::atomic<base::MessageLoop*> run_time_{nullptr};
  std::mutex list_lock_;
  std::deque<std::shared_ptr<VpnData>> pending_;  // guarded by list_lock_
  bool drain_pending_ = false;                    // guarded by list_lock_
  NWTCPConnectionManager* const connections_;
  std::atomic<uint64_t> dropped_{0};
  base::WeakPtrFactory<UdpSessionManager> weak_factory_{this};
};

std::unique_ptr<UdpSessionManagerIf> MakeUdpSessionManager();

}  // namespace net

#endif  // VPN_UDP_UDP_SESSION_MANAGER_H_
