/*
 * Tests the parts beneath the scheduler one by one: the pointer ring, the pool that decides how
 * much may be queued or received, the per-descriptor buffer with its counters, and the closing
 * queue. On the send side a SocketBufferStatus snapshot goes to the pool, which grants a node, and
 * the buffer then puts nodes in a ring and counts them per descriptor and per loop thread. On the
 * receive side admitted bytes add to one total, and releasing them wakes receivers that were
 * refused. Most tests call the objects directly; the paused receivers need a running loop.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "appsocket/concurrent_queue.h"
#include "appsocket/socket_buffer.h"
#include "appsocket/socket_buffer_pool.h"
#include "appsocket/socket_ring_buffer.h"
#include "base/named_lock.h"
#include "epoll/epoll_loop_thread_pool.h"
#include "epoll_test_support.h"

namespace net {
namespace {

constexpr uint32_t kMiB = 1024 * 1024;

// Builds by hand the snapshot that the pool bases its send decisions on, so limits can be tested
// without filling a ring.
SocketBufferStatus Status(uint32_t ring_size, uint32_t count, uint32_t fd_count,
                          uint32_t thread_size, int32_t kind = kSocketKindStream) {
  SocketBufferStatus status;
  status.ring_buffer_size = ring_size;
  status.ring_buffer_count = count;
  status.fd_count = fd_count;
  status.thread_buffer_size = thread_size;
  status.kind = kind;
  return status;
}

TEST(RingBufferTest, HoldsOneLessThanItsCapacity) {
  RingBuffer ring;
  std::vector<int> items(1024);
  for (int i = 0; i < 1023; ++i) ASSERT_TRUE(ring.push(&items[i])) << i;
  // One slot stays free, so the last of the 1024 items is refused and the 1023 before it are
  // unharmed. Peeking at index 1023 is then past the end and gives null.
  EXPECT_FALSE(ring.push(&items[1023]));
  EXPECT_EQ(ring.size(), 1023u);
  EXPECT_EQ(ring.peek(0), &items[0]);
  EXPECT_EQ(ring.peek(1022), &items[1022]);
  EXPECT_EQ(ring.peek(1023), nullptr);
  for (int i = 0; i < 1023; ++i) ASSERT_EQ(ring.pop(), &items[i]);
  EXPECT_EQ(ring.pop(), nullptr);
  EXPECT_TRUE(ring.empty());
}

// One producer and one consumer over 10^7 pointers, across the wrap many
// times: each arrives once, in order.
TEST(RingBufferTest, ProducerAndConsumerThreadsLoseNothing) {
  constexpr uintptr_t kCount = 10000000;
  RingBuffer ring;
  std::thread producer([&] {
    // Counting starts at 1 because pop answers null for an empty ring, and a stored 0 would look
    // the same.
    for (uintptr_t i = 1; i <= kCount; ++i) {
      while (!ring.push(reinterpret_cast<void*>(i))) std::this_thread::yield();
    }
  });
  uintptr_t expected = 1;
  bool in_order = true;
  while (expected <= kCount) {
    void* item = ring.pop();
    if (!item) {
      std::this_thread::yield();
      continue;
    }
    if (reinterpret_cast<uintptr_t>(item) != expected) in_order = false;
    ++expected;
  }
  producer.join();
  EXPECT_TRUE(in_order);
  // Nothing may be left over once the last number has arrived, or an item was delivered twice.
  EXPECT_EQ(ring.pop(), nullptr);
}

struct WriteBudgetCase {
  const char* name;
  SocketBufferStatus status;
  uint32_t budget;
};

TEST(TolmSocketBufferPoolTest, WriteBudget) {
  // Below 5 MiB on the loop the budget is 367001 less what the descriptor has queued. From there
  // on, 5 MiB is shared among the descriptors: 5242880 / 20 = 262144, or 162144 with 100000
  // already queued. With 8 descriptors the share would be 655360, so the 367001 cap applies, and
  // with 40 it is 131072. A ring of 1023 nodes has no budget whatever its bytes.
  const WriteBudgetCase cases[] = {
      {"empty ring, idle thread", Status(0, 0, 0, 0), 367001},
      {"ring at the cap", Status(367001, 1, 1, 367001), 0},
      {"6 MiB on the loop, 20 descriptors", Status(0, 0, 20, 6 * kMiB), 262144},
      {"6 MiB on the loop, 8 descriptors", Status(0, 0, 8, 6 * kMiB), 367001},
      {"20 descriptors, 100000 queued here", Status(100000, 5, 20, 6 * kMiB), 162144},
      {"just below 5 MiB", Status(0, 0, 20, 5 * kMiB - 1), 367001},
      {"1023 nodes", Status(1023, 1023, 1, 1023), 0},
      {"1022 nodes", Status(1022, 1022, 1, 1022), 367001 - 1022},
      {"above 10 MiB only logs", Status(0, 0, 40, 11 * kMiB), 131072},
  };
  TolmSocketBufferPool pool;
  for (const auto& c : cases)
    EXPECT_EQ(pool.GetAvaliableWriteBufferSize(c.status), c.budget) << c.name;
}

TEST(TolmSocketBufferPoolTest, NodeGrants) {
  TolmSocketBufferPool pool;
  // A stream may be cut, so a request for 500000 bytes gets a node of 367001, and the caller has
  // to offer the rest again. With no budget left the result is null.
  auto stream = pool.AllocateSendBufferNode(Status(0, 0, 0, 0), 500000);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->length(), 367001u);
  EXPECT_EQ(stream->sent(), 0u);
  EXPECT_FALSE(pool.AllocateSendBufferNode(Status(367001, 1, 1, 367001), 1));
  // A datagram is never cut: 2000 bytes with 1500 left is refused whole.
  EXPECT_FALSE(pool.AllocateSendBufferNode(
      Status(367001 - 1500, 3, 1, 367001 - 1500, kSocketKindDatagram), 2000));
  auto datagram = pool.AllocateSendBufferNode(
      Status(367001 - 1500, 3, 1, 367001 - 1500, kSocketKindDatagram), 1500);
  ASSERT_TRUE(datagram);
  EXPECT_EQ(datagram->length(), 1500u);
}

// The buffer's own accounting on a real entry: an append counts on the
// descriptor and on its loop's thread; a full ring restores both.
TEST(TolmSocketBufferTest, AppendsCountAndAFullRingRestores) {
  TolmSocketBuffer buffer(100);
  std::vector<SendBufferNode*> nodes;
  for (int i = 0; i < 1023; ++i) {
    // A node that was accepted belongs to the buffer, so the test keeps no owner for it.
    auto* node = new SendBufferNode(10);
    ASSERT_TRUE(buffer.AddNodeToBuffer(3, 7, node)) << i;
  }
  SocketBufferStatus status;
  buffer.GetBufferStatus(3, 7, &status);
  EXPECT_EQ(status.ring_buffer_count, 1023u);
  EXPECT_EQ(status.ring_buffer_size, 10230u);
  EXPECT_EQ(status.fd_count, 1u);
  EXPECT_EQ(status.thread_buffer_size, 10230u);

  // A refused node stays with the caller, hence the unique_ptr here. The counts must read as they
  // did before the attempt: 1023 nodes of 10 bytes, 10230 in all.
  auto refused = std::make_unique<SendBufferNode>(10);
  EXPECT_FALSE(buffer.AddNodeToBuffer(3, 7, refused.get()));
  buffer.GetBufferStatus(3, 7, &status);
  EXPECT_EQ(status.ring_buffer_count, 1023u);
  EXPECT_EQ(status.ring_buffer_size, 10230u);
  EXPECT_EQ(status.thread_buffer_size, 10230u);
  // Another loop's thread and another descriptor are untouched.
  buffer.GetBufferStatus(4, 8, &status);
  EXPECT_EQ(status.ring_buffer_count, 0u);
  EXPECT_EQ(status.fd_count, 0u);
  EXPECT_EQ(status.thread_buffer_size, 0u);
}

TEST(TolmSocketBufferTest, DeleteDropsTheUnsentBytesAndForgetsTheDriver) {
  TolmSocketBuffer buffer(100);
  // An address to compare, not an object, so nothing may call through it.
  auto* driver = reinterpret_cast<RylL2SocketDriverIf*>(0x1000);
  auto* first = new SendBufferNode(100);
  auto* second = new SendBufferNode(100);
  first->Stamp(5, 256, driver);
  second->Stamp(5, 256, driver);
  // Adding a node counts its full length whatever has been sent, so the loop's thread starts at
  // 100 + 100 + 30 = 230 bytes.
  first->add_sent(40);
  ASSERT_TRUE(buffer.AddNodeToBuffer(2, 9, first));
  ASSERT_TRUE(buffer.AddNodeToBuffer(2, 9, second));
  // Another descriptor on the same loop keeps its bytes.
  ASSERT_TRUE(buffer.AddNodeToBuffer(2, 10, new SendBufferNode(30)));
  buffer.SetBufferCanWrite(2, 9, false);
  buffer.GetFdBuffer(2, 9)->quic_can_write_.store(false);
  EXPECT_EQ(buffer.GetFdBuffer(2, 9)->driver_, driver);

  // The drain would have subtracted the 40 sent bytes already.
  ASSERT_TRUE(buffer.OnThreadSendData(2, 9, 40));
  EXPECT_EQ(buffer.GetThreadBuffer(2)->consumed_buffer_size_.load(), 190u);
  // OnThreadSendData lowers the thread's count alone, so the descriptor's own count is brought
  // down by hand to match.
  buffer.GetFdBuffer(2, 9)->fd_buffer_size_.fetch_sub(40);

  // Drops the unsent 60 + 100 bytes, which takes the thread from 190 to the 30 of descriptor 10.
  // The second call finds no ring and says so.
  EXPECT_TRUE(buffer.DeleteRingBuffer(2, 9));
  EXPECT_FALSE(buffer.DeleteRingBuffer(2, 9));
  FdBufferEntry* entry = buffer.GetFdBuffer(2, 9);
  EXPECT_EQ(entry->ring_, nullptr);
  EXPECT_EQ(entry->driver_, nullptr);
  EXPECT_EQ(entry->connection_id_, 0u);
  EXPECT_EQ(entry->fd_buffer_size_.load(), 0u);
  // The stream side starts out writable again, so the next user of the descriptor does not inherit
  // the block.
  EXPECT_TRUE(entry->quic_can_write_.load());
  // The socket-side flag belongs to the scheduler and keeps its value.
  EXPECT_FALSE(entry->buffer_can_write_.load());
  EXPECT_EQ(buffer.GetThreadBuffer(2)->consumed_buffer_size_.load(), 30u);
  EXPECT_EQ(buffer.GetThreadBuffer(2)->active_fd_count_.load(), 1u);
  EXPECT_EQ(buffer.GetConsumedWriteBufferSize(2, 10), 30u);
}

TEST(TolmSocketBufferTest, TheTableHasTheConfiguredSize) {
  TolmSocketBuffer buffer;
  EXPECT_EQ(buffer.fd_table_size(), 20001);
}

TEST(TolmSocketBufferDeathTest, OutOfRangeIndicesAndUnderflowAreBrokenInvariants) {
  TolmSocketBuffer buffer(10);
  // Loop index 20 and, in a table of 10, descriptor 10 are each out of range. The third call takes
  // a byte off a thread count that is still 0.
  EXPECT_DEATH(buffer.GetBufferCanWrite(20, 1), "invalid parameter");
  EXPECT_DEATH(buffer.GetBufferCanWrite(0, 10), "invalid parameter");
  EXPECT_DEATH(buffer.OnThreadSendData(0, 1, 1), "invalid consumed_buffer_size_");
}

// Admits |bytes| into the manager's total, in per-descriptor portions.
bool FillTotal(TolmSocketBufferPool* pool, uint64_t bytes) {
  // Portions stay within the 512000 a descriptor may hold: 100 MiB goes in as 204 full ones and a
  // last one of 409600. On a refusal the portions admitted so far remain in the total.
  while (bytes != 0) {
    const auto portion = static_cast<uint32_t>(std::min<uint64_t>(bytes, 512000));
    if (!pool->IsRecvBufferAvailable(2, 0, 0, portion)) return false;
    bytes -= portion;
  }
  return true;
}

TEST(TolmSocketBufferPoolTest, ReceiveAdmission) {
  TolmSocketBufferPool pool;
  EXPECT_EQ(pool.max_recv_buffer_per_fd(), 512000u);
  for (int i = 0; i < 300; ++i) pool.AddSocket();
  // With 300 sockets the share of 100 MiB, 104857600 / 300 = 349525, falls below the fixed 512000
  // and becomes the cap.
  EXPECT_EQ(pool.max_recv_buffer_per_fd(), 349525u);
  // 349515 held and 11 more is one byte over the cap, while 10 more meets it exactly. A refusal
  // adds nothing to the total.
  EXPECT_FALSE(pool.IsRecvBufferAvailable(1, 3, 349525 - 10, 11));
  EXPECT_EQ(pool.total_recv_consumed_buffer(), 0u);
  EXPECT_TRUE(pool.IsRecvBufferAvailable(1, 3, 349525 - 10, 10));
  EXPECT_EQ(pool.total_recv_consumed_buffer(), 10u);
  // A ring that already has 1023 entries is refused even one byte.
  EXPECT_FALSE(pool.IsRecvBufferAvailable(1, 1023, 0, 1));
  // Gives back the 10 bytes admitted above, so the total below is filled from zero.
  pool.ReleaseRecvBuffer(10);

  // The cap follows the count down, but never back up from 0.
  for (int i = 0; i < 299; ++i) pool.RemoveSocket();
  EXPECT_EQ(pool.max_recv_buffer_per_fd(), 512000u);
  pool.RemoveSocket();
  EXPECT_EQ(pool.socket_count(), 0u);
  EXPECT_EQ(pool.max_recv_buffer_per_fd(), 512000u);

  // The manager's total: exactly 100 MiB is admitted, one byte more is not.
  ASSERT_TRUE(FillTotal(&pool, 104857600));
  EXPECT_EQ(pool.total_recv_consumed_buffer(), 104857600u);
  EXPECT_FALSE(pool.IsRecvBufferAvailable(2, 0, 0, 1));
  pool.ReleaseRecvBuffer(1);
  EXPECT_TRUE(pool.IsRecvBufferAvailable(2, 0, 0, 1));
  pool.ReleaseRecvBuffer(104857600);
  EXPECT_EQ(pool.total_recv_consumed_buffer(), 0u);
}

// Writes its id into a list shared by the test's receivers, which shows both who was resumed and
// in what order. The list is filled on the loop and read by the test, so each access takes the
// shared lock.
class RecordingReceiver : public SocketRecvResumeIf {
 public:
  RecordingReceiver(int id, std::vector<int>* order, std::mutex* mu, std::condition_variable* cv)
      : id_(id), order_(order), mu_(mu), cv_(cv) {}
  void ResumeFetch() override {
    std::lock_guard<std::mutex> guard(*mu_);
    order_->push_back(id_);
    cv_->notify_all();
  }

 private:
  int id_;
  std::vector<int>* order_;
  std::mutex* mu_;
  std::condition_variable* cv_;
};

// A pool whose manager's total is full, with receivers that record their
// resume fetches on one loop.
class PausedReceiversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    epoll_test::SizePool(0, 0, 2);
    loop_ = EpollLoopThreadPool::GetInstance()->getMessageLoops().at(0);
    // From here on a request is refused by the total, even when the receiver's own ring is empty.
    ASSERT_TRUE(FillTotal(&pool_, 104857600));
  }
  std::shared_ptr<RecordingReceiver> Receiver(int id) {
    return std::make_shared<RecordingReceiver>(id, &order_, &mu_, &cv_);
  }
  // Whether the pool refused |receiver|'s 1500 bytes (it then keeps it when
  // |ring_count| is 0).
  bool Refused(const std::shared_ptr<RecordingReceiver>& receiver, int32_t fd,
               uint32_t ring_count = 0, uint32_t ring_size = 0) {
    // This record is gone when the function returns, so the pool has to keep its own copy of what
    // it needs.
    const PausedReceiver paused{receiver, loop_, fd};
    return !pool_.IsRecvBufferAvailable(fd, ring_count, ring_size, 1500, &paused);
  }
  bool WaitForFetches(size_t count) {
    std::unique_lock<std::mutex> guard(mu_);
    return cv_.wait_for(guard, std::chrono::milliseconds(epoll_test::kDeadlineMs),
                        [&] { return order_.size() >= count; });
  }
  // Unlike WaitForFetches this can also show that no further fetch came, because it first runs the
  // loop past what was posted.
  std::vector<int> Fetches() {
    // Everything posted before this marker has run.
    epoll_test::RunOn(loop_, [] {});
    // Taken after the marker has run: a resume on the loop needs the same lock, and holding it
    // while waiting would deadlock.
    std::lock_guard<std::mutex> guard(mu_);
    return order_;
  }

  base::MessageLoop* loop_ = nullptr;
  // Declared before pool_, whose initializer uses it.
  std::shared_ptr<int> owner_ = std::make_shared<int>(0);
  TolmSocketBufferPool pool_{owner_};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> order_;
};

// Two receivers refused by the manager's total while their own buffers are
// empty would never fetch again; a third socket's read resumes both, once
// each, in the order they paused.
TEST_F(PausedReceiversTest, AReadElsewhereResumesThemInPauseOrder) {
  // Created in the opposite order to the pauses, so the result 1, 2 can come from the pause order
  // alone.
  auto second = Receiver(2);
  auto first = Receiver(1);
  EXPECT_TRUE(Refused(first, 11));
  EXPECT_TRUE(Refused(second, 12));
  // Pausing twice must not add a second entry, or the first receiver would be resumed twice.
  EXPECT_TRUE(Refused(first, 11));
  // One with data of its own resumes when its application reads it.
  EXPECT_TRUE(Refused(Receiver(3), 13, 2, 3000));
  EXPECT_EQ(pool_.paused_receiver_count(), 2u);

  // Frees as much as the two refused reads of 1500 bytes need together.
  pool_.ReleaseRecvBuffer(3000);
  ASSERT_TRUE(WaitForFetches(2));
  EXPECT_EQ(Fetches(), (std::vector<int>{1, 2}));
  EXPECT_EQ(pool_.paused_receiver_count(), 0u);
  // Forgotten once resumed: a later release posts nothing.
  pool_.ReleaseRecvBuffer(3000);
  EXPECT_EQ(Fetches(), (std::vector<int>{1, 2}));
}

TEST_F(PausedReceiversTest, NoFetchReachesAGoneReceiverOrAGoneManager) {
  auto gone = Receiver(1);
  auto kept = Receiver(2);
  EXPECT_TRUE(Refused(gone, 11));
  EXPECT_TRUE(Refused(kept, 12));
  // This was the last reference, so being paused does not keep a receiver alive. It sits ahead of
  // the other one, which must be reached all the same.
  gone.reset();
  pool_.ReleaseRecvBuffer(1500);
  ASSERT_TRUE(WaitForFetches(1));
  EXPECT_EQ(Fetches(), (std::vector<int>{2}));

  // Only 1500 bytes are free again: 3000 is refused.
  const PausedReceiver paused{kept, loop_, 12};
  EXPECT_FALSE(pool_.IsRecvBufferAvailable(12, 0, 0, 3000, &paused));
  // The pool goes on working without its owner, but the receiver it has just kept must not be
  // resumed.
  owner_.reset();
  pool_.ReleaseRecvBuffer(1500);
  EXPECT_EQ(Fetches(), (std::vector<int>{2}));
}

struct Entry {
  int key;
  int value;
};
// Keys need not be unique; the queue searches and deletes by them but hands entries out in the
// order they were pushed.
struct KeyOfEntry {
  int operator()(const std::shared_ptr<Entry>& e) const { return e->key; }
};
using EntryQueue = oxa::concurrent::Queue<std::shared_ptr<Entry>, KeyOfEntry>;

TEST(ConcurrentQueueTest, KeepsOrderAndFindsByKey) {
  // The queue only borrows the lock, so the lock is declared first and outlives it.
  oxa::NamedLock lock("socket7", 5);
  EntryQueue queue(&lock);
  // Push returns the size after the entry went in.
  EXPECT_EQ(queue.Push(std::make_shared<Entry>(Entry{1, 10})), 1u);
  EXPECT_EQ(queue.Push(std::make_shared<Entry>(Entry{2, 20})), 2u);
  EXPECT_EQ(queue.Push(std::make_shared<Entry>(Entry{1, 30})), 3u);
  EXPECT_TRUE(queue.IsExisting(2));
  EXPECT_FALSE(queue.IsExisting(3));
  // Removes just the first entry with that key: value 10 goes, while 30, which has key 1 too,
  // stays behind 20.
  EXPECT_TRUE(queue.Delete(1));
  EXPECT_FALSE(queue.Delete(3));
  EXPECT_EQ(queue.Size(), 2u);
  std::shared_ptr<Entry> out;
  ASSERT_TRUE(queue.TryPop(&out));
  EXPECT_EQ(out->value, 20);
  ASSERT_TRUE(queue.Pop(&out));
  EXPECT_EQ(out->value, 30);
  EXPECT_FALSE(queue.TryPop(&out));
}

TEST(ConcurrentQueueTest, BlockedTakersGetEachEntryOnceAndCloseWakesTheRest) {
  oxa::NamedLock lock("socket8", 5);
  EntryQueue queue(&lock);
  constexpr int kTakers = 4;
  constexpr int kEntries = 1000;
  std::atomic<int> taken{0};
  std::atomic<int> ended{0};
  std::vector<std::atomic<int>> seen(kEntries);
  std::vector<std::thread> takers;
  for (int t = 0; t < kTakers; ++t) {
    takers.emplace_back([&] {
      std::shared_ptr<Entry> out;
      // Pop blocks while the queue is open and empty, and returns false once it is closed with
      // nothing left, which ends the taker.
      while (queue.Pop(&out)) {
        seen[out->value].fetch_add(1);
        taken.fetch_add(1);
      }
      ended.fetch_add(1);
    });
  }
  for (int i = 0; i < kEntries; ++i) queue.Push(std::make_shared<Entry>(Entry{i, i}));
  // Bounds the wait, so a lost entry fails the count below instead of hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (taken.load() < kEntries && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  // The takers are asleep in Pop by now or soon will be, so the joins would never finish without
  // this.
  queue.Close();
  for (auto& t : takers) t.join();
  EXPECT_EQ(taken.load(), kEntries);
  EXPECT_EQ(ended.load(), kTakers);
  // The total alone could hide one entry lost and another taken twice.
  for (int i = 0; i < kEntries; ++i) EXPECT_EQ(seen[i].load(), 1) << i;
}

}  // namespace
}  // namespace net
