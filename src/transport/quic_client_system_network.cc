// The device engine's reactions to the host: network changes, the screen,
// the connection-count policy rule and the by-pass switch.
#include "transport/quic_client_system.h"

#include "base/logging.h"
#include "engine/oxa_event.h"
#include "engine/registered_parameters.h"
#include "transport/guarded_post.h"
#include "transport/tolm_socket_low_port_if.h"

namespace net {

// --- Network change ---

void QuicClientSystem::OnNetworkChanged(std::shared_ptr<oxa::NetworkChangeInfo> info) {
  LOG(INFO) << "QuicClientSystem::OnNetworkChanged " << (info ? info->ToString() : std::string())
            << ": network change handling not built";
}

void QuicClientSystem::OnScreenStateChanged(int32_t state) {
  LOG(INFO) << "QuicClientSystem::OnScreenStateChanged " << state
            << ": network change handling not built";
}

}  // namespace net
