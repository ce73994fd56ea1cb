/*
 * Combines values handed in by the caller with configuration overrides to produce the gateway
 * addresses, the gateway port and the STUN client factory. The functions keep no state and do not
 * depend on each other, so they can be called in any order. For the gateway and STUN host texts an
 * empty override is ignored, while for the two ports mere presence of the item is enough to
 * override.
 */
#include "device/provision/layer_one_params.h"

#include <chrono>
#include <random>

#include "client/korvane_stun_client_factory.h"
#include "device/provision/provision_log.h"
#include "engine/tolm_endpoint_config.h"
#include "engine/util/net_util.h"
#include "engine/util/string_util.h"

namespace oxa {

std::vector<std::string> ResolveGatewayAddrList(TolmEndpointConfig& config,
                                                const std::string& gateway_text) {
  std::string text = gateway_text;
  // The host record always carries "fgw"; only a non-empty one overrides.
  if (config.HasConfig("fgw")) {
    const std::string fgw = config.GetString("fgw", false, "");
    if (!fgw.empty()) text = fgw;
  }
  std::vector<std::string> result;
  // Duplicates are removed by name, before resolving: "localhost, localhost" gives one entry, but
  // two different names with the same address give two. If no name resolves, the result is empty.
  for (const auto& name : split_sort_unique(text, ',')) {
    std::vector<std::string> addresses;
    if (resolve_host(name, &addresses) && !addresses.empty()) {
      result.push_back(addresses.front());
    } else {
      PROV_ERROR("nslookup_v4 for fgw(%s) fail!", name.c_str());
    }
  }
  // Spreads devices over the gateway pool: seeded with the wall time in
  // 100 ns steps, as the gateways expect no better randomness than that.
  const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count() /
                     100;
  // The cast keeps the low 32 bits of the tick count, so seeds repeat after 2^32 * 100 ns, about
  // 429 seconds.
  std::mt19937 generator(static_cast<uint32_t>(ticks));
  // Each entry swaps with a random position from 0 up to its own. With three entries the choices
  // are 1 of 2, then 1 of 3, so each of the 6 orders is equally likely. Starting at 1 means lists
  // of zero or one entry are left alone.
  for (size_t i = 1; i < result.size(); ++i) {
    std::uniform_int_distribution<size_t> pick(0, i);
    std::swap(result[i], result[pick(generator)]);
  }
  return result;
}

std::string GatewayPort(TolmEndpointConfig& config) {
  return config.HasConfig("fgw_port") ? config.GetString("fgw_port", false, "") : "4000";
}

std::shared_ptr<KorvaneSTUNClientFactory> CreateSTUNClientFactory(TolmEndpointConfig& config,
                                                                  const std::string& server_text,
                                                                  uint32_t port) {
  if (config.HasConfig("stun_client_off") && config.GetBool("stun_client_off", false, false)) {
    PROV_INFO("tolm stun client off!");
    return nullptr;
  }
  std::string text = server_text;
  if (config.HasConfig("stun_server_host")) {
    const std::string host = config.GetString("stun_server_host", false, "");
    if (!host.empty()) text = host;  // an empty override counts as absent
  }
  // A configured 0 replaces the caller's port too.
  if (config.HasConfig("stun_server_port")) port = config.GetUint32("stun_server_port", false, 0);
  if (text.empty()) {
    PROV_INFO("stun server host is empty!");
    return nullptr;
  }
  // The mask makes the narrowing explicit: 65537 becomes 1.
  return std::make_shared<KorvaneSTUNClientFactory>(1, split_sort_unique(text, ','),
                                                    static_cast<uint16_t>(port & 0xFFFF));
}

}  // namespace oxa
