#include "vpn/tun_write_queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>
#include <thread>
#include <vector>

namespace net {
namespace {

using Result = TunWriteQueue::PushResult;

// A packet that names itself: a 32-bit sequence number, then filler bytes
// derived from it, then a one-byte sum of everything before.
std::vector<uint8_t> MakePacket(uint32_t seq, uint16_t length) {
  std::vector<uint8_t> p(length);
  for (uint16_t i = 0; i < length; ++i) p[i] = static_cast<uint8_t>(seq * 31 + i * 7);
  if (length >= 5) {
    std::memcpy(p.data(), &seq, 4);
    uint8_t sum = 0;
    for (uint16_t i = 0; i + 1 < length; ++i) sum = static_cast<uint8_t>(sum + p[i]);
    p[length - 1] = sum;
  }
  return p;
}

// Checks the front packet is |seq| of |length| bytes, byte for byte.
void ExpectFront(const TunWriteQueue& q, uint32_t seq, uint16_t length) {
  const DataBuffer* front = q.Front();
  ASSERT_NE(front, nullptr);
  ASSERT_EQ(front->length, length);
  EXPECT_FALSE(front->owns_data);
  const std::vector<uint8_t> want = MakePacket(seq, length);
  EXPECT_EQ(std::memcmp(front->data, want.data(), length), 0) << "seq " << seq;
}

TEST(TunWriteQueueTest, HoldsAtMostOneLessThanItsSlots) {
  auto q = std::make_unique<TunWriteQueue>();
  const std::vector<uint8_t> p = MakePacket(1, 64);
  for (size_t i = 0; i < TunWriteQueue::kSlots - 1; ++i) {
    ASSERT_EQ(q->Push(p.data(), 64), Result::kQueued) << i;
  }
  EXPECT_EQ(q->size(), 102399u);
  EXPECT_EQ(q->Push(p.data(), 64), Result::kQueueDrop);
  EXPECT_EQ(q->queue_drops(), 1u);
  EXPECT_EQ(q->arena_drops(), 0u);
  q->Pop();
  EXPECT_EQ(q->Push(p.data(), 64), Result::kQueued);
}

TEST(TunWriteQueueTest, PacketThatWouldRunPastTheEndStartsAtZero) {
  auto q = std::make_unique<TunWriteQueue>();
  q->SetWriteOffsetForTest(10239950);
  const std::vector<uint8_t> p = MakePacket(7, 100);
  ASSERT_EQ(q->Push(p.data(), 100), Result::kQueued);
  EXPECT_EQ(q->Front()->data, q->arena());
  EXPECT_EQ(q->write_offset(), 100u);
  ExpectFront(*q, 7, 100);
}

TEST(TunWriteQueueTest, WrapOntoQueuedFrontDropsUntilTheFrontIsWritten) {
  auto q = std::make_unique<TunWriteQueue>();
  // Packet 0 holds bytes 0..99; the rest fill the arena to 10,239,950.
  std::vector<uint8_t> first = MakePacket(0, 100);
  ASSERT_EQ(q->Push(first.data(), 100), Result::kQueued);
  uint32_t seq = 1;
  while (q->write_offset() < 10239950) {
    const uint16_t len = static_cast<uint16_t>(std::min<uint32_t>(65535, 10239950 - q->write_offset()));
    const std::vector<uint8_t> p = MakePacket(seq++, len);
    ASSERT_EQ(q->Push(p.data(), len), Result::kQueued);
  }
  const std::vector<uint8_t> wrap = MakePacket(seq, 100);
  EXPECT_EQ(q->Push(wrap.data(), 100), Result::kArenaDrop);
  EXPECT_EQ(q->arena_drops(), 1u);
  ExpectFront(*q, 0, 100);  // untouched by the refused copy
  q->Pop();
  EXPECT_EQ(q->Push(wrap.data(), 100), Result::kQueued);
  EXPECT_EQ(q->write_offset(), 100u);
}

TEST(TunWriteQueueTest, RandomRunMatchesAModelOfTheQueuedBytes) {
  // The model keeps every queued packet's span and refuses a copy meeting
  // any of them: drops must be exactly those.
  struct Queued {
    uint32_t seq, offset;
    uint16_t length;
  };
  auto q = std::make_unique<TunWriteQueue>();
  std::deque<Queued> model;
  uint32_t write_offset = 0;
  uint64_t model_drops = 0;
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> size(1, 65535);
  for (uint32_t seq = 0; seq < 20000; ++seq) {
    const uint16_t len = static_cast<uint16_t>(size(rng));
    uint32_t pos = write_offset;
    if (uint64_t{pos} + len > TunWriteQueue::kArenaSize) pos = 0;
    bool overlap = false;
    for (const Queued& m : model) overlap |= pos < m.offset + m.length && m.offset < pos + len;
    const std::vector<uint8_t> p = MakePacket(seq, len);
    const Result r = q->Push(p.data(), len);
    ASSERT_EQ(r, overlap ? Result::kArenaDrop : Result::kQueued) << "seq " << seq;
    if (overlap) {
      ++model_drops;
    } else {
      model.push_back({seq, pos, len});
      write_offset = pos + len;
    }
    // The writer takes about half a packet per packet queued, so the arena
    // fills and wraps onto queued bytes again and again.
    if (rng() % 2 == 0) {
      for (int n = static_cast<int>(rng() % 3); n > 0 && !model.empty(); --n) {
        ExpectFront(*q, model.front().seq, model.front().length);
        q->Pop();
        model.pop_front();
      }
    }
  }
  EXPECT_GT(model_drops, 0u);
  EXPECT_EQ(q->arena_drops(), model_drops);
  while (!model.empty()) {
    ExpectFront(*q, model.front().seq, model.front().length);
    q->Pop();
    model.pop_front();
  }
  EXPECT_TRUE(q->empty());
}

TEST(TunWriteQueueTest, ProducerAndConsumerThreadsLoseNothingThatWasQueued) {
  auto q = std::make_unique<TunWriteQueue>();
  constexpr uint32_t kPackets = 200000;
  std::vector<uint32_t> queued;
  std::thread producer([&] {
    for (uint32_t seq = 0; seq < kPackets; ++seq) {
      const uint16_t len = static_cast<uint16_t>(64 + seq % 1400);
      const std::vector<uint8_t> p = MakePacket(seq, len);
      if (q->Push(p.data(), len) == Result::kQueued) queued.push_back(seq);
    }
  });
  std::vector<uint32_t> seen;
  // Every packet ends either queued (and then seen here) or counted dropped.
  while (seen.size() + q->queue_drops() + q->arena_drops() < kPackets) {
    const DataBuffer* front = q->Front();
    if (front == nullptr) {
      std::this_thread::yield();
      continue;
    }
    uint32_t seq;
    std::memcpy(&seq, front->data, 4);
    const std::vector<uint8_t> want = MakePacket(seq, static_cast<uint16_t>(front->length));
    ASSERT_EQ(std::memcmp(front->data, want.data(), want.size()), 0) << seq;
    seen.push_back(seq);
    q->Pop();
  }
  producer.join();
  EXPECT_EQ(seen, queued);
}

}  // namespace
}  // namespace net
