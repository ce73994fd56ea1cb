#include "vpn/stack/ts_tcp_socket.h"

#include "base/logging.h"
#include "vpn/vpn_data.h"

namespace net {

TSTCPSocket::TSTCPSocket() { VLOG(1) << "TSTCPSocket::TSTCPSocket"; }

TSTCPSocket::~TSTCPSocket() { VLOG(1) << "TSTCPSocket::~TSTCPSocket"; }

void TSTCPSocket::discardData(std::shared_ptr<VpnData>) {}

std::string TSTCPSocket::description() const {
  return " socket infor:" + source_host_ + ":" + std::to_string(source_port_) + ";" +
         destination_host_ + ":" + std::to_string(destination_port_);
}

}  // namespace net
