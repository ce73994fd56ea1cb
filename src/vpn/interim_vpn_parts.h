// Stand-ins for the VPN parts not built yet. Each counts every packet (or
// flow) it is handed and drops it, writing one error line naming itself at
// the first drop and one more, with the count, per 1,000 drops. None ever
// answers a packet.
#ifndef VPN_INTERIM_VPN_PARTS_H_
#define VPN_INTERIM_VPN_PARTS_H_

#include <atomic>
#include <cstdint>
#include <memory>

#include "vpn/vpn_seams.h"

namespace net {

class InterimDropCounter {
 public:
  explicit InterimDropCounter(const char* line) : line_(line) {}
  void Drop();
  uint64_t drops() const { return drops_.load(std::memory_order_relaxed); }

 private:
  const char* const line_;
  std::atomic<uint64_t> drops_{0};
};

std::unique_ptr<UdpSessionManagerIf> MakeInterimUdpSessionManager();
std::unique_ptr<VpnDnsServerIf> MakeInterimVpnDnsServer();
std::unique_ptr<VpnProxyServerIf> MakeInterimVpnProxyServer(base::MessageLoop* loop);

// The drops of a stand-in made above (0 for any other object).
uint64_t InterimDrops(const UdpSessionManagerIf& part);
uint64_t InterimDrops(const VpnDnsServerIf& part);
uint64_t InterimDrops(const VpnProxyServerIf& part);

}  // namespace net

#endif  // VPN_INTERIM_VPN_PARTS_H_
