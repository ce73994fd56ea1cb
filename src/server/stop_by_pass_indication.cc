/*
 * Checks an indication's type, size and identities, then passes the sender and connection id to
 * the stored callback. Handle() takes sender and target from |head|, and both must agree with the
 * ids read from the payload before the callback runs.
 */
#include "server/stop_by_pass_indication.h"

#include "base/logging.h"

namespace net {
namespace {

// Going from the last byte down makes p[0] the low byte: 01 02 gives 0x0201. The uint8_t cast
// stops sign extension of bytes from 0x80 up.
uint64_t LoadLittle(const char* p, int bytes) {
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(p[i]);
  return value;
}

}  // namespace

void StopByPassIndicationHandler::Handle(int32_t type, uint64_t head, const char* payload,
                                         int32_t length) {
  const auto target = static_cast<uint32_t>(head & 0xFFFFFFFFu);
  const auto sender = static_cast<uint32_t>(head >> 32);
  if (type != kType || payload == nullptr || length != kPayloadLength) {
    LOG(ERROR) << "StopByPassIndicationHandler: indication " << type << " of " << length
               << " bytes from host " << sender << " dropped";
    return;
  }
  const uint64_t connection_id = LoadLittle(payload, 8);
  const auto device = static_cast<uint32_t>(LoadLittle(payload + 8, 4));
  // Sender 5 and target 9 pass only with id 0x0000000500000009 and device 5.
  if (static_cast<uint32_t>(connection_id >> 32) != sender ||
      static_cast<uint32_t>(connection_id) != target || device != sender) {
    LOG(ERROR) << "StopByPassIndicationHandler: host " << sender << " named connection "
               << connection_id << " of host " << device << ", not its own with host " << target
               << "; dropped";
    return;
  }
  LOG(INFO) << "StopByPassIndicationHandler: host " << sender << " stops the by-pass of connection "
            << connection_id;
  // Calling an empty std::function would throw.
  if (stop_) stop_(sender, connection_id);
}

}  // namespace net
