// One relay control object for the relay fuzz targets: built once with the
// module threads it needs, never connected, never destroyed.
#ifndef TESTS_FUZZ_RELAY_FUZZ_SUPPORT_H_
#define TESTS_FUZZ_RELAY_FUZZ_SUPPORT_H_

#include "engine/module_thread_manager.h"
#include "server/ryl_relay_ctrl.h"
#include "transport/ryl_quic_socket_system.h"

inline net::RylRelayCtrl* FuzzRelayCtrl() {
  static net::RylRelayCtrl* const ctrl = [] {
    oxa::StartModuleThreads();
    static net::RylQuicSocketSystem system(net::RYL_FGW);
    return new net::RylRelayCtrl(&system);
  }();
  return ctrl;
}

#endif  // TESTS_FUZZ_RELAY_FUZZ_SUPPORT_H_
