// What the socket buffer scheduler needs of a layer-two connection: the
// calls it makes on the connection's socket driver, and how it finds the
// driver a connection has now. The layer-two socket driver implements the
// first; the socket manager, which holds the node base, the second.
#ifndef TRANSPORT_RYL_L2_SOCKET_DRIVER_IF_H_
#define TRANSPORT_RYL_L2_SOCKET_DRIVER_IF_H_

#include <sys/uio.h>

#include <cstdint>

namespace base {
class MessageLoop;
}

namespace net {

class IPEndPoint;
struct SocketConnectRequest;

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

// What the sockets themselves call on their connection's driver: the
// stream calls and the connect request on the control stream. On the
// node's loop unless said otherwise.
class RylL2StreamDriverIf : public RylL2SocketDriverIf {
 public:
  // A new outgoing stream of |protocol| (6 or 17) whose can-write listener
  // is the driver; its id, or 0 when none can be opened.
  virtual uint32_t CreateStream(int protocol) = 0;
  // The stream a peer opened (made when the node has not seen it yet),
  // marked with |protocol|; false when the node holds none and makes none.
  virtual bool AttachIncomingStream(uint32_t stream_id, int protocol) = 0;
  // Before a refused request's stream is closed: a peer's stream that has
  // carried no frame yet is opened here (marked with |protocol|), so that
  // its close resets it at the peer. False when there is no stream to
  // close: the session would not open it (an id it counts as closed, or no
  // room for another incoming or unfinished closed stream).
  virtual bool OpenRefusedStream(uint32_t stream_id, int protocol) = 0;
  // Discards the unread bytes and closes the stream.
  virtual void CloseStream(uint32_t stream_id) = 0;
  virtual bool DeleteClosedStream(uint32_t stream_id) = 0;
  // Readable bytes; any thread.
  virtual int GetAvailableDataCount(uint32_t stream_id) = 0;
  // A datagram stream's first record, once whole: its payload length (0
  // for an empty datagram), else -1.
  virtual int GetWholeDatagramLength(uint32_t stream_id) {
    const int available = GetAvailableDataCount(stream_id);
    return available > 0 ? available : -1;
  }
  virtual uint32_t GetSendWindowSize(uint32_t stream_id) = 0;
  // Whether the stream still holds bytes not yet sent or not yet
  // acknowledged; the driver reports SocketBufferSendDone once they are.
  virtual bool HasUnacknowledgedData(uint32_t stream_id) = 0;
  // Bytes read (consumed, or only copied for peek); 0 when none.
  virtual int readv(int32_t fd, uint32_t stream_id, const struct iovec* iov, int count) = 0;
  virtual int peek(uint32_t stream_id, const struct iovec* iov, int count) = 0;
  // Hands the stream's readable bytes to the manager again (its onDataIn).
  virtual void onRead(uint32_t stream_id, int count) = 0;
  // Writes the request on the node's control stream; false when it cannot.
  virtual bool WriteConnectRequest(const SocketConnectRequest& request) = 0;
};

// What the manager needs of its node base: a connection's stream driver and
// loop, and the connection whose node has a self address.
class RylL2ConnectionLookupIf : public RylL2SocketDriverLookupIf {
 public:
  virtual RylL2StreamDriverIf* GetStreamDriver(uint64_t connection_id) = 0;
  virtual base::MessageLoop* GetConnectionLoop(uint64_t connection_id) = 0;
  // 0 when no node has that self address.
  virtual uint64_t GetConnectionBySelfAddr(const IPEndPoint& address) = 0;
};

}  // namespace net

#endif  // TRANSPORT_RYL_L2_SOCKET_DRIVER_IF_H_
