// What a packet writer calls when it can take packets again.
#ifndef QUIC_SESSION_QUIC_BLOCKED_WRITER_INTERFACE_H_
#define QUIC_SESSION_QUIC_BLOCKED_WRITER_INTERFACE_H_

namespace net {

class QuicBlockedWriterInterface {
 public:
  virtual ~QuicBlockedWriterInterface() {}
  // The writer has become writable: write what is queued.
  virtual void OnCanWrite() = 0;
};

}  // namespace net

#endif  // QUIC_SESSION_QUIC_BLOCKED_WRITER_INTERFACE_H_
