/*
 * Holds the parts of the TCP socket base that need no connection: log lines at both ends of its
 * life, a discard that merely drops its reference, and the endpoint text.
 */
#include "vpn/stack/ts_tcp_socket.h"

#include "engine/registered_parameters.h"
#include "vpn/vpn_data.h"

namespace net {

TSTCPSocket::TSTCPSocket() { LOGITEM_PRINTF(oxa::channel::vpn_Debug(), "TSTCPSocket::TSTCPSocket"); }

TSTCPSocket::~TSTCPSocket() { LOGITEM_PRINTF(oxa::channel::vpn_Debug(), "TSTCPSocket::~TSTCPSocket"); }

void TSTCPSocket::discardData(std::shared_ptr<VpnData>) {}

std::string TSTCPSocket::description() const {
  return " socket infor:" + source_host_ + ":" + std::to_string(source_port_) + ";" +
         destination_host_ + ":" + std::to_string(destination_port_);
}

}  // namespace net
