// KorvaneVpnService sits between the TUN device and the tunnel's packet
// handlers: it sorts each IPv4 packet the device sends to the TCP stack, the
// DNS responder or the UDP sessions, writes what the stack produces back
// through the output function, and hands each accepted TCP flow to the
// proxy server. It owns the thread "stack thread", whose loop is the tunnel
// loop on which those parts run.
#ifndef VPN_KORVANE_VPN_SERVICE_H_
#define VPN_KORVANE_VPN_SERVICE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/thread.h"
#include "vpn/vpn_seams.h"

namespace net {

struct TunnelStartConfig {
  bool remote_dns = false;
  std::string dns_address;
  uint16_t dns_port = 0;
};

class KorvaneVpnService : public VpnPacketOutputIf, public VpnAcceptorIf {
 public:
  using OutputFunction = std::function<void(const uint8_t* data, uint32_t length)>;
  using ProxyServerMaker = std::function<std::unique_ptr<VpnProxyServerIf>(base::MessageLoop*)>;

  struct Parts {
    std::unique_ptr<StackModuleIf> stack;
    std::unique_ptr<UdpSessionManagerIf> udp_sessions;
    std::unique_ptr<VpnDnsServerIf> dns_server;
    // Made with the tunnel loop once the thread runs.
    ProxyServerMaker make_proxy_server;
  };

  // How long Stop waits for the tunnel loop to close the parts.
  static constexpr int64_t kStopWaitSeconds = 5;

  explicit KorvaneVpnService(Parts parts);
  // Stops the thread, then frees the proxy server, the DNS responder, the
  // UDP sessions and the stack module. The process-wide service is never
  // destroyed.
  ~KorvaneVpnService() override;
  KorvaneVpnService(const KorvaneVpnService&) = delete;
  KorvaneVpnService& operator=(const KorvaneVpnService&) = delete;

  // "win_tun_control".
  void Start(const TunnelStartConfig& config);
  // Posts to the tunnel loop, and waits for, the stack's Stop, the DNS
  // responder's Stop and the closing of every UDP session and tunnel.
  void Stop();
  void SetOutputFunction(OutputFunction f);
  // The adapter's MTU, given to the stack before the first packet.
  void SetMtu(uint16_t mtu);
  base::MessageLoop* GetMessageLoop() const;

  // "win_tun_read": sorts one packet from the device (one copy).
  void PutIpPacketDataIn(const uint8_t* ipData, uint32_t dataLen);

  // Tunnel loop.
  void OutputIpPacket(std::shared_ptr<VpnData> packet) override;
  void didAcceptProxySocket(std::shared_ptr<DirectProxySocket> socket) override;

  bool running() const { return running_.load(std::memory_order_acquire); }

  // Relaxed counters, readable from any thread.
  uint64_t sorted_tcp() const { return sorted_tcp_.load(std::memory_order_relaxed); }
  uint64_t sorted_dns() const { return sorted_dns_.load(std::memory_order_relaxed); }
  uint64_t sorted_udp() const { return sorted_udp_.load(std::memory_order_relaxed); }
  uint64_t unknown_packets() const { return unknown_.load(std::memory_order_relaxed); }
  uint64_t output_packets() const { return output_.load(std::memory_order_relaxed); }
  uint64_t output_dropped() const { return output_dropped_.load(std::memory_order_relaxed); }

  // The parts, for the stand-ins' counters and tests.
  StackModuleIf* stack() const { return stack_.get(); }
  UdpSessionManagerIf* udp_sessions() const { return udp_sessions_.get(); }
  VpnDnsServerIf* dns_server() const { return dns_server_.get(); }
  VpnProxyServerIf* proxy_server() const { return proxy_server_.get(); }

 private:
  // Set on "win_tun_control" before the first Start, read on the tunnel
  // loop and "win_tun_read" only after it (the start's posts order it).
  OutputFunction _outputFun;
  std::unique_ptr<base::Thread> thread_;
  std::unique_ptr<StackModuleIf> stack_;
  std::unique_ptr<UdpSessionManagerIf> udp_sessions_;
  std::unique_ptr<VpnDnsServerIf> dns_server_;
  std::unique_ptr<VpnProxyServerIf> proxy_server_;
  std::atomic<bool> running_{false};
  // The sorter's copy of the remote-DNS switch.
  std::atomic<bool> remote_dns_{false};
  // Tunnel loop only.
  TunnelStartConfig config_;

  std::atomic<uint64_t> sorted_tcp_{0};
  std::atomic<uint64_t> sorted_dns_{0};
  std::atomic<uint64_t> sorted_udp_{0};
  std::atomic<uint64_t> unknown_{0};
  std::atomic<uint64_t> output_{0};
  std::atomic<uint64_t> output_dropped_{0};
  // Packets read from the TUN; both counts at the last Start, for the
  // hand-off line of each run.
  std::atomic<uint64_t> input_{0};
  uint64_t input_at_start_ = 0;
  uint64_t output_at_start_ = 0;
};

// The debug capture's hook; none by default. The debug log server sets it
// while it runs.
void SetVpnPacketCaptureHook(VpnPacketCaptureHook hook);
VpnPacketCaptureHook GetVpnPacketCaptureHook();

}  // namespace net

#endif  // VPN_KORVANE_VPN_SERVICE_H_
