/*
 * Keeps blocked streams in one FIFO queue per priority, while stream_to_priority_ records which
 * queue a stream is in. PushBack, PopFront and Remove change both together, so a stream has at
 * most one entry. A writer checks that something is blocked, asks for the highest non-empty
 * priority and pops from it.
 */
#include "quic/session/quic_write_blocked_list.h"

#include <algorithm>

#include "base/logging.h"

namespace net {

QuicWriteBlockedList::QuicWriteBlockedList() = default;

QuicWriteBlockedList::~QuicWriteBlockedList() = default;

QuicPriority QuicWriteBlockedList::ClampPriority(int priority) {
  if (priority >= 0 && priority < static_cast<int>(kNumPriorities)) {
    return static_cast<QuicPriority>(priority);
  }
  LOG(ERROR) << "Invalid priority: " << priority;
  return kLowestPriority;
}

void QuicWriteBlockedList::PushBack(QuicStreamId id, int priority) {
  const QuicPriority clamped = ClampPriority(priority);
  VLOG(2) << "Adding stream " << id << " at priority " << static_cast<int>(clamped);
  auto it = stream_to_priority_.find(id);
  if (it != stream_to_priority_.end()) {
    VLOG(1) << "Stream " << id << " already in write blocked list.";
    // A repeated push keeps the stream's place in line, while a change of priority sends it to the
    // back of the new queue.
    if (it->second == clamped) return;
    const bool removed = Remove(id, it->second);
    CHECK(removed);
  }
  stream_to_priority_[id] = clamped;
  write_blocked_lists_[clamped].push_back(id);
}

QuicStreamId QuicWriteBlockedList::PopFront(int priority) {
  priority = ClampPriority(priority);
  // GetHighestPriorityWriteBlockedList also returns priority 0 when nothing is blocked, so popping
  // on its answer without checking first would fail here.
  CHECK(!write_blocked_lists_[priority].empty());
  std::deque<QuicStreamId>& list = write_blocked_lists_[priority];
  const QuicStreamId id = list.front();
  list.pop_front();
  stream_to_priority_.erase(id);
  return id;
}

bool QuicWriteBlockedList::Remove(QuicStreamId id, int priority) {
  const QuicPriority clamped = ClampPriority(priority);
  auto it = stream_to_priority_.find(id);
  // The map answers without a scan when the stream is not queued at this priority.
  if (it == stream_to_priority_.end() || it->second != clamped) return false;
  stream_to_priority_.erase(it);
  std::deque<QuicStreamId>& list = write_blocked_lists_[clamped];
  const auto end = std::remove(list.begin(), list.end(), id);
  const bool found = end != list.end();
  list.erase(end, list.end());
  return found;
}

QuicPriority QuicWriteBlockedList::GetHighestPriorityWriteBlockedList() const {
  for (size_t priority = 0; priority < kNumPriorities; ++priority) {
    if (!write_blocked_lists_[priority].empty()) return static_cast<QuicPriority>(priority);
  }
  LOG(ERROR) << "No blocked streams";
  return kHighestPriority;
}

size_t QuicWriteBlockedList::NumBlockedStreams() const {
  size_t count = 0;
  for (const auto& list : write_blocked_lists_) count += list.size();
  return count;
}

}  // namespace net
