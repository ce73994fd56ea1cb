// The streams waiting for a write opportunity, by priority. Eight FIFO lists
// (0 is the highest priority) keep the order in which streams blocked; a
// stream sits in at most one of them. The crypto stream is kept apart as a
// flag, since it always writes first.
#ifndef QUIC_SESSION_QUIC_WRITE_BLOCKED_LIST_H_
#define QUIC_SESSION_QUIC_WRITE_BLOCKED_LIST_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>

#include "quic/core/quic_protocol.h"

namespace net {

using QuicPriority = uint8_t;

class QuicWriteBlockedList {
 public:
  static constexpr QuicPriority kHighestPriority = 0;
  static constexpr QuicPriority kLowestPriority = 7;
  static constexpr size_t kNumPriorities = 8;

  QuicWriteBlockedList();
  ~QuicWriteBlockedList();
  QuicWriteBlockedList(const QuicWriteBlockedList&) = delete;
  QuicWriteBlockedList& operator=(const QuicWriteBlockedList&) = delete;

  // Priorities above the lowest are logged and treated as the lowest.
  static QuicPriority ClampPriority(int priority);

  // Appends |id| to its priority's list; a stream already listed at another
  // priority moves there.
  void PushBack(QuicStreamId id, int priority);
  // The list must not be empty.
  QuicStreamId PopFront(int priority);
  // False when |id| is not listed at |priority|.
  bool Remove(QuicStreamId id, int priority);
  // The highest priority whose list is not empty; with none, an error line
  // and the highest priority.
  QuicPriority GetHighestPriorityWriteBlockedList() const;

  size_t NumBlockedStreams() const;
  bool HasWriteBlockedStreams() const { return NumBlockedStreams() > 0; }
  size_t NumBlockedAt(int priority) const { return write_blocked_lists_[ClampPriority(priority)].size(); }

  bool crypto_stream_blocked() const { return crypto_stream_blocked_; }
  void set_crypto_stream_blocked(bool blocked) { crypto_stream_blocked_ = blocked; }

 private:
  std::array<std::deque<QuicStreamId>, kNumPriorities> write_blocked_lists_;
  std::unordered_map<QuicStreamId, QuicPriority> stream_to_priority_;
  bool crypto_stream_blocked_ = false;
};

}  // namespace net

#endif  // QUIC_SESSION_QUIC_WRITE_BLOCKED_LIST_H_
