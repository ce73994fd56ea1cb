/*
 * Supplies placeholder implementations of three VPN interfaces, so the service can run with every
 * part present. Each one joins its interface with InterimPart, which holds the drop counter;
 * InterimDrops reaches that counter again from a plain interface reference.
 */
#include "vpn/interim_vpn_parts.h"

#include "base/logging.h"
#include "vpn/vpn_data.h"

namespace net {

void InterimDropCounter::Drop() {
  // fetch_add returns the previous value, so each call gets its own n even when threads drop at
  // once, and each log line is written by exactly one of them.
  const uint64_t n = drops_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n == 1) {
    LOG(ERROR) << line_;
  } else if (n % 1000 == 0) {
    LOG(ERROR) << line_ << " (" << n << " dropped)";
  }
}

namespace {

// Every stand-in exposes its counter the same way, for InterimDrops.
class InterimPart {
 public:
  explicit InterimPart(const char* line) : counter_(line) {}
  virtual ~InterimPart() = default;
  InterimDropCounter counter_;
};

class InterimUdpSessionManager : public UdpSessionManagerIf, public InterimPart {
 public:
  InterimUdpSessionManager() : InterimPart("UDP sessions not built, packet dropped") {}
  void SetRuntimeLoop(base::MessageLoop*) override {}
  void ProcessPacketIn(std::shared_ptr<VpnData>) override { counter_.Drop(); }
  void CloseAll() override {}
};

class InterimVpnDnsServer : public VpnDnsServerIf, public InterimPart {
 public:
  InterimVpnDnsServer() : InterimPart("VPN DNS responder not built") {}
  void Start(base::MessageLoop*, const std::string&, uint16_t) override {}
  // Nothing is taken as DNS, so the questions go to the UDP sessions.
  bool IsDnsPacket(const uint8_t*, uint32_t) override { return false; }
  void ProcessPacketIn(std::shared_ptr<VpnData>) override { counter_.Drop(); }
  void Stop() override {}
};

class InterimVpnProxyServer : public VpnProxyServerIf, public InterimPart {
 public:
  InterimVpnProxyServer() : InterimPart("VPN proxy server not built") {}
  // The socket is not kept: this reference to it ends when the call returns.
  void didAcceptNewSocket(std::shared_ptr<DirectProxySocket>) override { counter_.Drop(); }
  void CloseAll() override {}
};

}  // namespace

std::unique_ptr<UdpSessionManagerIf> MakeInterimUdpSessionManager() {
  return std::make_unique<InterimUdpSessionManager>();
}
std::unique_ptr<VpnDnsServerIf> MakeInterimVpnDnsServer() {
  return std::make_unique<InterimVpnDnsServer>();
}
// The loop is unused, as nothing here posts work.
std::unique_ptr<VpnProxyServerIf> MakeInterimVpnProxyServer(base::MessageLoop*) {
  return std::make_unique<InterimVpnProxyServer>();
}

namespace {

// A null part means that the cast below failed, which counts as no drops.
uint64_t DropsOf(const InterimPart* part) { return part ? part->counter_.drops() : 0; }

}  // namespace

uint64_t InterimDrops(const UdpSessionManagerIf& part) {
  // The interface and InterimPart are unrelated bases, so only a dynamic_cast through the object's
  // real type can cross between them. The pointer form yields null for other objects where a
  // reference cast would throw.
  return DropsOf(dynamic_cast<const InterimPart*>(&part));
}
uint64_t InterimDrops(const VpnDnsServerIf& part) {
  return DropsOf(dynamic_cast<const InterimPart*>(&part));
}
uint64_t InterimDrops(const VpnProxyServerIf& part) {
  return DropsOf(dynamic_cast<const InterimPart*>(&part));
}

}  // namespace net
