// SocketStreamKey: the layer-two stream a socket owns, as (connection id,
// stream id). Kept as a pair: a sum of the two would make (c, s) and
// (c + 2, s - 2) one key, as for two targets whose host ids differ by 2.
// SocketConnectRequest: a connect request as the control stream decodes it.
#ifndef APPSOCKET_SOCKET_STREAM_KEY_H_
#define APPSOCKET_SOCKET_STREAM_KEY_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "quic/core/ip_endpoint.h"

namespace net {

struct SocketStreamKey {
  uint64_t connection_id = 0;
  uint32_t stream_id = 0;

  bool empty() const { return connection_id == 0 && stream_id == 0; }
  bool operator==(const SocketStreamKey& o) const {
    return connection_id == o.connection_id && stream_id == o.stream_id;
  }
  bool operator!=(const SocketStreamKey& o) const { return !(*this == o); }
  // Connection first, then stream: a connection's requests sit together.
  bool operator<(const SocketStreamKey& o) const {
    return connection_id != o.connection_id ? connection_id < o.connection_id
                                            : stream_id < o.stream_id;
  }
};

struct SocketStreamKeyHash {
  size_t operator()(const SocketStreamKey& key) const {
    return std::hash<uint64_t>()(key.connection_id * 0x9E3779B97F4A7C15ull ^ key.stream_id);
  }
};

// Protocol numbers of a connect request.
inline constexpr int kConnectProtocolStream = 6;
inline constexpr int kConnectProtocolDatagram = 17;

struct SocketConnectRequest {
  int protocol = kConnectProtocolStream;
  uint64_t connection_id = 0;
  uint32_t stream_id = 0;
  // The requesting socket's own address.
  IPEndPoint first;
  // Its target (or, through a proxy, the proxy server).
  IPEndPoint second;
  // The target behind a proxy; empty otherwise.
  IPEndPoint third;
  // A listener queued a socket for this stream request (on the node's loop
  // only). Later data waits in the stream for that socket's accept.
  bool queued = false;

  SocketStreamKey key() const { return {connection_id, stream_id}; }
  // "tcp"/"udp", the ids and the three address pairs, for log lines.
  std::string ToString() const;
};

}  // namespace net

#endif  // APPSOCKET_SOCKET_STREAM_KEY_H_
