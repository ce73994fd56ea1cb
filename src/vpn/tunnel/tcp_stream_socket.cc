/*
 * Turns socket state into text for trace lines: a status name and a one-line address summary.
 */
#include "vpn/tunnel/tcp_stream_socket.h"

namespace net {

const char* TunnelSocketStatusText(int32_t status) {
  switch (status) {
    case kTunnelSocketInvalid: return "invalid";
    case kTunnelSocketConnecting: return "connecting";
    case kTunnelSocketEstablished: return "established";
    case kTunnelSocketDisconnecting: return "disconnecting";
    case kTunnelSocketClosed: return "Closed";
    // Also reached by 0, the value a TunnelSocket's status_ holds before it is first set.
    default: return " error";
  }
}

std::string TCPStreamSocket::description() {
  return " socket infor:" + sourceIPAddress() + ":" + std::to_string(sourcePort()) + ";" +
         destinationIPAddress() + ":" + std::to_string(destinationPort());
}

}  // namespace net
