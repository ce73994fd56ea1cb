/*
 * Exercises a list of write-blocked stream ids, kept by priority, in which the lower number is
 * served first and ids of equal priority leave in the order they were pushed. A pop needs a
 * priority, and the tests get it from GetHighestPriorityWriteBlockedList just before popping.
 */
#include "quic/session/quic_write_blocked_list.h"

#include <gtest/gtest.h>

#include "quic/core/log_capture.h"

namespace net {
namespace test {
namespace {

TEST(QuicWriteBlockedListTest, PopsByPriorityThenInBlockingOrder) {
  QuicWriteBlockedList list;
  list.PushBack(11, 5);
  list.PushBack(7, 2);
  list.PushBack(9, 5);
  list.PushBack(3, 2);
  EXPECT_EQ(list.NumBlockedStreams(), 4u);
  // Push order was 11, 7, 9, 3, so neither plain arrival order nor sorting by id gives this
  // sequence.
  const QuicStreamId expected[] = {7, 3, 11, 9};
  for (QuicStreamId id : expected) EXPECT_EQ(list.PopFront(list.GetHighestPriorityWriteBlockedList()), id);
  EXPECT_FALSE(list.HasWriteBlockedStreams());
}

TEST(QuicWriteBlockedListTest, PushingAgainMovesBetweenPriorities) {
  QuicWriteBlockedList list;
  list.PushBack(7, 3);
  list.PushBack(7, 2);
  EXPECT_EQ(list.NumBlockedAt(3), 0u);
  EXPECT_EQ(list.NumBlockedAt(2), 1u);
  // The same priority again lists it once.
  list.PushBack(7, 2);
  EXPECT_EQ(list.NumBlockedStreams(), 1u);
  EXPECT_FALSE(list.Remove(7, 3));
  EXPECT_TRUE(list.Remove(7, 2));
  EXPECT_FALSE(list.Remove(7, 2));
  EXPECT_FALSE(list.HasWriteBlockedStreams());
}

TEST(QuicWriteBlockedListTest, InvalidPriorityBecomesTheLowest) {
  ScopedLogCapture log;
  QuicWriteBlockedList list;
  // Priority 9 is stored as 7, so id 6 at priority 6 overtakes it below.
  list.PushBack(5, 9);
  EXPECT_TRUE(log.Contains("Invalid priority: 9"));
  EXPECT_EQ(list.NumBlockedAt(7), 1u);
  list.PushBack(6, 6);
  EXPECT_EQ(list.PopFront(list.GetHighestPriorityWriteBlockedList()), 6u);
  EXPECT_EQ(list.PopFront(list.GetHighestPriorityWriteBlockedList()), 5u);
  EXPECT_EQ(list.GetHighestPriorityWriteBlockedList(), 0);
  EXPECT_TRUE(log.Contains("No blocked streams"));
}

}  // namespace
}  // namespace test
}  // namespace net
