// The echo mode of app-server-peer's proxy port: a Tolm stream socket bound
// to S on the proxy's TCP port accepts each device stream and sends every
// byte back, in place of relaying it to the stream's target. It lets a test
// drive a device's proxy-domain socket end to end without a target host.
#ifndef APP_SERVER_PEER_PROXY_ECHO_H_
#define APP_SERVER_PEER_PROXY_ECHO_H_

#include <cstdint>
#include <functional>
#include <string>

namespace app_server_peer {

// Listens and serves on threads of their own for the life of the process;
// at each stream's end it says "app-server-peer proxy echo device=H
// bytes=N" through |say|. False (after saying why) when the socket layer
// refuses the socket, the bind or the listen.
bool StartProxyEcho(uint32_t host, uint16_t port, std::function<void(const std::string&)> say);

// The same on S's echo port, for --echo: at each stream's end it says
// "app-server-peer echo device=H bytes=N sha256=<hex>", the digest of every
// byte the stream brought.
bool StartStreamEcho(uint32_t host, uint16_t port, std::function<void(const std::string&)> say);

}  // namespace app_server_peer

#endif  // APP_SERVER_PEER_PROXY_ECHO_H_
