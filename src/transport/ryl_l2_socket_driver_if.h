// What the socket buffer scheduler needs of a layer-two connection: the
// calls it makes on the connection's socket driver, and how it finds the
// driver a connection has now. The layer-two socket driver implements the
// first; the socket manager, which holds the node base, the second.
#ifndef TRANSPORT_RYL_L2_SOCKET_DRIVER_IF_H_
#define TRANSPORT_RYL_L2_SOCKET_DRIVER_IF_H_

#include <sys/uio.h>

#include <cstdint>

namespace net {

class RylL2SocketDriverIf {
 public:
  virtual ~RylL2SocketDriverIf() = default;

  // On the node's loop. Bytes the stream took; 0 with errno EPROTO when the
  // stream is gone or its write side closed, 0 with errno 0 when it is
  // flow-control blocked (it reports when it can write again).
  virtual int writev(int32_t fd, uint32_t stream_id, const struct iovec* iov, int count) = 0;
  // The three notices may come from any thread; they only reach the manager.
  // The socket of |stream_id| must stop sending.
  virtual void BlockSocketWrite(uint32_t stream_id) = 0;
  // The socket may send again: selected by |fd| when it is not 0, otherwise
  // by |stream_id|.
  virtual void SocketCanWrite(uint32_t stream_id, int32_t fd) = 0;
  // Everything queued for |stream_id| has gone out.
  virtual void SocketBufferSendDone(uint32_t stream_id) = 0;
};

class RylL2SocketDriverLookupIf {
 public:
  virtual ~RylL2SocketDriverLookupIf() = default;

  // The driver of the layer-two connection's node now, or null when the
  // connection has none. Valid for the rest of the calling task on the
  // node's loop.
  virtual RylL2SocketDriverIf* GetSocketDriver(uint64_t connection_id) = 0;
};

}  // namespace net

#endif  // TRANSPORT_RYL_L2_SOCKET_DRIVER_IF_H_
