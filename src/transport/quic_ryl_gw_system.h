// The socket systems of a front (QuicRylFrontGWSystem) and a back
// (QuicRylBackGWSystem) gateway: one process-wide instance each, made on
// first use and never destroyed, initialised in its own work mode; each
// opens listening server endpoints on layer one and, while relaying is on,
// waits for the relay control connection. A device never makes either.
#ifndef TRANSPORT_QUIC_RYL_GW_SYSTEM_H_
#define TRANSPORT_QUIC_RYL_GW_SYSTEM_H_

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "base/time.h"
#include "base/waitable_event.h"
#include "quic/core/ip_endpoint.h"
#include "transport/ryl_quic_socket_system.h"

namespace net {

// The wait between two relay connection tries.
inline constexpr base::TimeDelta kRelayRetryInterval = base::TimeDelta::FromSeconds(1);

class QuicRylGWSystem : public RylQuicSocketSystem {
 public:
  // Gateway systems handle no engine events.
  void CoordinateEngineEvent(int32_t, int32_t, int32_t, void*) override {}

  // The new endpoint's number (the first is 2). While system:relay_enabled
  // is on it returns once the relay link is up, or after RequestStop with
  // "relay not connected".
  uint32_t CreateEndPoint(const IPEndPoint& local, const char* trace_name);
  // Ends every present and later relay wait of this system.
  void RequestStop();
  // What the layer-one engine's server endpoint answered for endpoint
  // |number| (0 when it could not listen, or for an unknown number).
  int32_t ServerEndPointCount(uint32_t number);

  void set_relay_retry_interval_for_test(base::TimeDelta interval) { retry_interval_ = interval; }

 protected:
  explicit QuicRylGWSystem(int32_t mode) : RylQuicSocketSystem(mode) {}

 private:
  struct EndPointEntry {
    int32_t state = 0;
    int32_t server_endpoint_count = 0;
  };
  void WaitForRelay();

  std::mutex lock_;
  std::unordered_map<uint32_t, EndPointEntry> endpoints_;  // under lock_
  uint32_t endpoint_counter_ = 1;                          // under lock_
  base::WaitableEvent stop_;
  base::TimeDelta retry_interval_ = kRelayRetryInterval;
};

class QuicRylFrontGWSystem : public QuicRylGWSystem {
 public:
  static QuicRylFrontGWSystem* GetInstance();
  // Runs init(RYL_FGW) on the instance.
  static void init();
  uint32_t createFgwEndPoint(const IPEndPoint& local);
  // Whether the instance was made (tests).
  static bool HasInstanceForTest();

 private:
  QuicRylFrontGWSystem() : QuicRylGWSystem(RYL_FGW) {}
};

class QuicRylBackGWSystem : public QuicRylGWSystem {
 public:
  static QuicRylBackGWSystem* GetInstance();
  static void init();
  uint32_t createBgwEndPoint(const IPEndPoint& local);
  static bool HasInstanceForTest();

 private:
  QuicRylBackGWSystem() : QuicRylGWSystem(RYL_BGW) {}
};

// The start-up of the gateway work modes (2 front, 3 back); false for any
// other mode. The engine core reaches it through its hook.
bool InitGatewaySystem(int32_t mode);

// An IPv4 literal and a port: the new endpoint's number, or 0 (logged) when
// the address does not parse.
uint32_t CreateFgwServerEndPoint(const char* address, uint16_t port);
uint32_t CreateBgwServerEndPoint(const char* address, uint16_t port);

}  // namespace net

#endif  // TRANSPORT_QUIC_RYL_GW_SYSTEM_H_
