// The layer-one connect parameters the device endpoint gathers before it asks
// the network engine for layer one: the gateway list (resolved, one address
// per distinct name, shuffled), and the STUN client factory of the bypass.
#ifndef DEVICE_PROVISION_LAYER_ONE_PARAMS_H_
#define DEVICE_PROVISION_LAYER_ONE_PARAMS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class KorvaneSTUNClientFactory;

namespace oxa {

class TolmEndpointConfig;

// "fgw" (when present and not empty) replaces |gateway_text|; the names are
// split, trimmed, sorted and made unique, each resolved to its first IPv4
// address (a name that does not resolve is logged and skipped), and the
// result is put in a uniformly random order.
std::vector<std::string> ResolveGatewayAddrList(TolmEndpointConfig& config,
                                                const std::string& gateway_text);

// "fgw_port", or "4000" when absent (present and empty is used as it is).
std::string GatewayPort(TolmEndpointConfig& config);

// The factory for |server_text| and |port| after the "stun_client_off",
// "stun_server_host" (when not empty) and "stun_server_port" overrides; null
// when switched off or without a server. The port keeps its low 16 bits.
std::shared_ptr<KorvaneSTUNClientFactory> CreateSTUNClientFactory(TolmEndpointConfig& config,
                                                                  const std::string& server_text,
                                                                  uint32_t port);

}  // namespace oxa

#endif  // DEVICE_PROVISION_LAYER_ONE_PARAMS_H_
