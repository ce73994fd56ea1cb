// The receiver of every relay message the reassembler completes.
#ifndef SERVER_RELAY_PACKET_CONSUMER_H_
#define SERVER_RELAY_PACKET_CONSUMER_H_

#include <cstdint>
#include <memory>

namespace net {

class RelayMessage;

class RelayPacketConsumer {
 public:
  virtual ~RelayPacketConsumer() = default;
  // True: the reassembler frees the message. False: the consumer has moved
  // it out of |message| and owns it.
  virtual bool ProcessAndForwardPacket(std::unique_ptr<RelayMessage>* message, int32_t arg) = 0;
};

}  // namespace net

#endif  // SERVER_RELAY_PACKET_CONSUMER_H_
