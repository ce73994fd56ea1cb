/*
 * Turns a loss detection type into a newly allocated algorithm owned by the caller.
 */
#include "quic/congestion/loss_detection_interface.h"

#include "base/logging.h"
#include "quic/congestion/tcp_loss_algorithm.h"
#include "quic/congestion/time_loss_algorithm.h"

namespace net {

std::unique_ptr<LossDetectionInterface> LossDetectionInterface::Create(
    LossDetectionType loss_type) {
  switch (loss_type) {
    case kNack:
      return std::make_unique<TcpLossAlgorithm>();
    case kTime:
      return std::make_unique<TimeLossAlgorithm>();
  }
  // Reached when the value matches no case, so callers have to expect null.
  LOG(ERROR) << "Unknown loss detection algorithm:" << static_cast<int>(loss_type);
  return nullptr;
}

}  // namespace net
