// Answers the device's DNS questions to the VPN's DNS address through the
// service: the questions reach its stack UDP socket (bound to the DNS
// address, port 53), go to the DNS client with an id of their own, and the
// service's answers go back to the asker from the DNS address.
//
// Pending questions belong to the responder, keyed by (id, asker address,
// asker port); each has a wire id unique among them. An answer is taken
// only for a pending wire id and the same name; questions expire after
// kDnsPendingTimeoutMs and are forgotten at Stop. Only A questions of class
// IN go to the service (its format carries IPv4 results only); others get
// NOERROR with no answer, malformed ones FORMERR.
#ifndef VPN_DNS_VPN_DNS_SERVER_H_
#define VPN_DNS_VPN_DNS_SERVER_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "base/time.h"
#include "base/weak_ptr.h"
#include "vpn/stack/stack_udp_socket.h"
#include "vpn/vpn_seams.h"

namespace net {

constexpr int64_t kDnsPendingTimeoutMs = 10000;

class VpnDnsServer : public VpnDnsServerIf, public StackUdpSocketDelegate {
 public:
  VpnDnsServer();
  ~VpnDnsServer() override;

  void Start(base::MessageLoop* loop, const std::string& dns_address, uint16_t port) override;
  bool IsDnsPacket(const uint8_t* data, uint32_t length) override;
  void ProcessPacketIn(std::shared_ptr<VpnData> packet) override;
  // Closes the stack socket and forgets pending questions; later answers
  // are dropped.
  void Stop() override;

  void ReadStackSocket(int32_t id, std::shared_ptr<VpnData> data, const std::string& address,
                       uint16_t port) override;
  void HandleDnsRequestPacket(const std::shared_ptr<VpnData>& datagram,
                              const std::string& address, uint16_t port);
  void HandleDnsResult(std::shared_ptr<VpnData> answer);

  size_t pending_count() const { return by_wire_.size(); }
  bool has_socket() const { return stack_socket_ != nullptr; }

 private:
  struct Pending {
    uint16_t asker_id;
    std::string asker;
    uint16_t port;
    std::string name;
    base::TimeTicks since;
  };
  using AskerKey = std::tuple<uint16_t, std::string, uint16_t>;

  void OpenSocket();
  void HandleProcessPacketIn();
  void HandlePacket(const std::shared_ptr<VpnData>& packet);
  void SendDnsResult(const std::string& answer, const std::string& address, uint16_t port);
  void ExpirePending();
  void ErasePending(uint16_t wire);
  // A wire id no pending question uses (the oldest goes when all are used).
  uint16_t TakeWireId();

  std::atomic<base::MessageLoop*> loop_{nullptr};
  std::atomic<uint32_t> dns_address_{0};  // network order
  std::atomic<uint16_t> dns_port_{53};
  std::string dns_address_text_;  // tunnel loop
  std::unique_ptr<StackUdpSocket> stack_socket_;
  std::mutex list_lock_;
  std::deque<std::shared_ptr<VpnData>> pending_packets_;  // guarded by list_lock_
  bool drain_pending_ = false;                            // guarded by list_lock_
  std::map<uint16_t, Pending> by_wire_;
  std::map<AskerKey, uint16_t> by_asker_;
  std::deque<std::pair<uint16_t, base::TimeTicks>> order_;  // wire ids by age
  uint16_t next_wire_;
  base::WeakPtrFactory<VpnDnsServer> weak_factory_{this};
};

std::unique_ptr<VpnDnsServerIf> MakeVpnDnsServer();

}  // namespace net

#endif  // VPN_DNS_VPN_DNS_SERVER_H_
