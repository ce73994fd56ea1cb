// Where a gateway finds its relay: set once by the gateway program before the
// work-mode start-up; liboxa.so never sets it.
#ifndef SERVER_GATEWAY_RELAY_CONFIG_H_
#define SERVER_GATEWAY_RELAY_CONFIG_H_

#include <cstdint>
#include <string>

namespace net {

// The relay listens on port_base + 20000 in port mode 1, else on 12200.
inline constexpr int32_t kRelayPortModeBase = 1;
inline constexpr int32_t kRelayPortOffset = 20000;
inline constexpr int32_t kRelayDefaultPort = 12200;

struct GatewayRelayConfig {
  std::string relay_address;  // dotted IPv4
  int32_t port_mode = 0;
  int32_t port_base = 0;
};

void SetGatewayRelayConfig(const GatewayRelayConfig& config);
GatewayRelayConfig GetGatewayRelayConfig();
// The relay port of |config|, which may lie outside 1 to 65535 (the caller
// refuses it).
int64_t RelayPortOf(const GatewayRelayConfig& config);

}  // namespace net

#endif  // SERVER_GATEWAY_RELAY_CONFIG_H_
