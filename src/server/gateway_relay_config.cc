/*
 * Keeps one process-wide relay configuration; setting and getting copy the whole struct under one
 * mutex, so a reader never gets a half-written address.
 */
#include "server/gateway_relay_config.h"

#include <mutex>

namespace net {

namespace {

std::mutex& ConfigLock() {
  static std::mutex* const lock = new std::mutex;
  return *lock;
}

GatewayRelayConfig& Config() {
  static GatewayRelayConfig* const config = new GatewayRelayConfig;
  return *config;
}

}  // namespace

void SetGatewayRelayConfig(const GatewayRelayConfig& config) {
  std::lock_guard<std::mutex> lock(ConfigLock());
  Config() = config;
}

GatewayRelayConfig GetGatewayRelayConfig() {
  std::lock_guard<std::mutex> lock(ConfigLock());
  return Config();
}

int64_t RelayPortOf(const GatewayRelayConfig& config) {
  // Widened before adding, so port_base 2147483647 gives 2147503647 instead of overflowing.
  if (config.port_mode == kRelayPortModeBase)
    return static_cast<int64_t>(config.port_base) + kRelayPortOffset;
  return kRelayDefaultPort;
}

}  // namespace net
