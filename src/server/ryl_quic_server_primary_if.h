// What the relay event handling and its delivery use of a layer-one
// RylQuicServer (its primary interface), so that tests bind doubles.
#ifndef SERVER_RYL_QUIC_SERVER_PRIMARY_IF_H_
#define SERVER_RYL_QUIC_SERVER_PRIMARY_IF_H_

#include <sys/uio.h>

#include <cstdint>
#include <memory>

namespace base {
class MessageLoop;
}

namespace net {

struct RelayResponseEvent;

class RylQuicServerPrimaryIf {
 public:
  virtual ~RylQuicServerPrimaryIf() = default;

  // The protocol thread that runs the connection.
  virtual base::MessageLoop* GetMessageLoopByQuicFd() const = 0;
  // On that thread: the bytes the stream took (0 when it can take none).
  virtual int32_t writeData(uint64_t connection_id, int32_t stream_id, const struct iovec* pieces,
                            int32_t count) = 0;
  virtual int32_t GetSockFd() const = 0;
  // Any thread; takes the event. Returns 0.
  virtual int32_t SendProtocolMessage(std::unique_ptr<RelayResponseEvent> event) = 0;
};

}  // namespace net

#endif  // SERVER_RYL_QUIC_SERVER_PRIMARY_IF_H_
