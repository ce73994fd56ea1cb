// One relay control object for the relay fuzz targets: built once with the
// module threads it needs, never connected, never destroyed. Its event
// handling binds every host and reads every byte handed to it, so that data
// a handler points past its message is caught by the sanitizer.
#ifndef TESTS_FUZZ_RELAY_FUZZ_SUPPORT_H_
#define TESTS_FUZZ_RELAY_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/module_thread_manager.h"
#include "server/relay_data_node.h"
#include "server/ryl_relay_ctrl.h"
#include "transport/ryl_quic_socket_system.h"

namespace relay_fuzz {

inline volatile uint8_t g_sink;
inline void Touch(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) g_sink = static_cast<uint8_t>(g_sink + p[i]);
}

class EveryHostBound : public net::RylQuicRelayEventHandleIf, public net::RelayHostEventsIf {
 public:
  bool GetMessageLoopByRelayHostID(uint32_t host, net::RelayHostContext* out) override {
    *out = net::RelayHostContext{uint64_t{host} << 32, nullptr, nullptr, 0};
    return true;
  }
  void processHostQueryResponse(const net::RelayQueryHostResp&, std::unique_ptr<uint8_t[]> keys,
                                size_t length) override {
    if (keys) Touch(keys.get(), length + 1);
  }
  void processRelayHostRegister(uint64_t, uint32_t, bool) override {}
  void processAddNewKeyResponse(uint32_t, uint32_t, uint32_t) override {}
  void SendShutDownRequest(uint32_t) override {}
  void PostRelayHostData(const net::RelayHostContext&, uint32_t,
                         std::unique_ptr<net::RelayDataList> list, uint32_t) override {
    for (const auto& node : *list) Touch(node->data, node->length);
  }
  void processRelayDataCanWrite(uint64_t, base::MessageLoop*) override {}
};

}  // namespace relay_fuzz

inline net::RylRelayCtrl* FuzzRelayCtrl() {
  static net::RylRelayCtrl* const ctrl = [] {
    oxa::StartModuleThreads();
    static net::RylQuicSocketSystem system(net::RYL_FGW);
    static relay_fuzz::EveryHostBound events;
    auto* c = new net::RylRelayCtrl(&system);
    c->SetRelayEventHandle(&events);
    return c;
  }();
  return ctrl;
}

#endif  // TESTS_FUZZ_RELAY_FUZZ_SUPPORT_H_
