/*
 * Drives TolmSocketBufferScheduler on live message loops, with a scripted driver in the place of
 * the layer-two one. Bytes go in through AddSocketDataToBuffer, wait in a ring kept per
 * descriptor, and reach the driver's writev from a drain task posted to the descriptor's loop. The
 * outcome is read from the driver's record and from the buffer's counters. Because the drain runs
 * on another thread, a test usually holds the loop with LoopGate while it sends, lets the gate go,
 * and calls Settle before it checks. A blocked stream moves again after dataSendCanWrite.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "transport/ryl_l2_socket_driver_if.h"
#include "appsocket/socket_buffer_scheduler.h"
#include "base/bind.h"
#include "base/location.h"
#include "base/message_loop.h"
#include "engine/registered_parameters.h"
#include "epoll/epoll_loop_thread_pool.h"
#include "epoll_test_support.h"

namespace net {
namespace {

// The value itself does not matter: the fixture's lookup entry and the sends just have to use the
// same one.
constexpr uint64_t kConnection = 0x500100000001ull;

// A layer-two socket driver that takes what its script says (everything
// when told to, otherwise nothing: a blocked stream) and records each call
// and every byte it took, per stream.
class RecordingDriver : public RylL2SocketDriverIf {
 public:
  // One answer to a writev call. A count above the offer is cut down to the offer, and eproto wins
  // over bytes: the call then returns 0 with errno set to EPROTO and stores nothing.
  struct Take {
    int bytes;  // -1: everything offered
    bool eproto;
  };

  // The answer comes from the script while it lasts, then from the chooser if one is set, else
  // from take_all_. The whole call runs under mu_, so the chooser and on_block_ are called with it
  // held and must not call a method of this driver that locks it.
  int writev(int32_t fd, uint32_t stream_id, const struct iovec* iov, int count) override {
    std::lock_guard<std::mutex> guard(mu_);
    std::vector<size_t> lengths;
    size_t offered = 0;
    for (int i = 0; i < count; ++i) {
      lengths.push_back(iov[i].iov_len);
      offered += iov[i].iov_len;
    }
    // Recorded before the answer is chosen, so write_count also covers calls that took nothing.
    writes_.push_back({fd, stream_id, lengths});
    Take take{take_all_ ? -1 : 0, false};
    if (!script_.empty()) {
      take = script_.front();
      script_.pop_front();
    } else if (chooser_) {
      take = chooser_(offered);
    }
    if (take.eproto) {
      errno = EPROTO;
      return 0;
    }
    size_t n = take.bytes < 0 ? offered : std::min<size_t>(static_cast<size_t>(take.bytes), offered);
    std::string& sink = received_[stream_id];
    size_t left = n;
    // A take may end inside a piece: 1500 bytes out of three pieces of 1000 copies the first
    // whole, 500 of the second, and stops before the third.
    for (int i = 0; i < count && left != 0; ++i) {
      const size_t piece = std::min(left, iov[i].iov_len);
      sink.append(static_cast<const char*>(iov[i].iov_base), piece);
      left -= piece;
    }
    cv_.notify_all();
    // A return of 0 has two meanings, told apart by errno: EPROTO for a gone stream, anything else
    // for a blocked one. A value left over from an earlier call must not turn the second into the
    // first.
    errno = 0;
    if (n == 0 && on_block_) on_block_(fd);
    return static_cast<int>(n);
  }
  void BlockSocketWrite(uint32_t stream_id) override { Note("block " + std::to_string(stream_id)); }
  void SocketCanWrite(uint32_t stream_id, int32_t fd) override {
    Note("canwrite " + std::to_string(stream_id) + " " + std::to_string(fd));
  }
  void SocketBufferSendDone(uint32_t stream_id) override {
    Note("done " + std::to_string(stream_id));
  }

  // Replaces whatever is left of an earlier script. Once it runs out, writev falls back to its
  // other sources, which by default means a blocked stream.
  void Script(std::vector<Take> takes) {
    std::lock_guard<std::mutex> guard(mu_);
    script_.assign(takes.begin(), takes.end());
  }
  void set_take_all(bool all) {
    std::lock_guard<std::mutex> guard(mu_);
    take_all_ = all;
  }
  // The three callbacks are stored without taking mu_, so they have to be installed before a send
  // can bring a loop into this driver.
  void set_chooser(std::function<Take(size_t)> chooser) { chooser_ = std::move(chooser); }
  void set_on_block(std::function<void(int32_t)> on_block) { on_block_ = std::move(on_block); }
  void set_on_note(std::function<void(const std::string&)> on_note) {
    on_note_ = std::move(on_note);
  }

  std::vector<std::string> notes() {
    std::lock_guard<std::mutex> guard(mu_);
    return notes_;
  }
  size_t write_count() {
    std::lock_guard<std::mutex> guard(mu_);
    return writes_.size();
  }
  std::vector<size_t> write_lengths(size_t i) {
    std::lock_guard<std::mutex> guard(mu_);
    return writes_.at(i).lengths;
  }
  // A stream that has received nothing reads as an empty string, since the map lookup creates its
  // entry.
  std::string received(uint32_t stream_id) {
    std::lock_guard<std::mutex> guard(mu_);
    return received_[stream_id];
  }
  // Returns false after 60 seconds. It is satisfied by |bytes| or more, so a caller that cares
  // about surplus bytes has to compare the size itself.
  bool WaitForReceived(uint32_t stream_id, size_t bytes) {
    std::unique_lock<std::mutex> guard(mu_);
    return cv_.wait_for(guard, std::chrono::seconds(60),
                        [&] { return received_[stream_id].size() >= bytes; });
  }

 private:
  struct Write {
    int32_t fd;
    uint32_t stream_id;
    std::vector<size_t> lengths;
  };
  // mu_ is released before on_note_ runs, so the callback may take a lock of its own or read this
  // driver's record without deadlock.
  void Note(const std::string& note) {
    {
      std::lock_guard<std::mutex> guard(mu_);
      notes_.push_back(note);
    }
    if (on_note_) on_note_(note);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Take> script_;
  bool take_all_ = false;
  std::function<Take(size_t)> chooser_;
  std::function<void(int32_t)> on_block_;
  std::function<void(const std::string&)> on_note_;
  std::vector<Write> writes_;
  std::vector<std::string> notes_;
  std::map<uint32_t, std::string> received_;
};

// Maps connection ids to drivers it does not own. The lock is needed because a test swaps entries
// while a loop may be looking one up.
class FakeDrivers : public RylL2SocketDriverLookupIf {
 public:
  RylL2SocketDriverIf* GetSocketDriver(uint64_t connection_id) override {
    std::lock_guard<std::mutex> guard(mu_);
    auto it = drivers_.find(connection_id);
    return it == drivers_.end() ? nullptr : it->second;
  }
  // A null driver removes the entry, after which the lookup answers null as for a connection that
  // was never there.
  void Set(uint64_t connection_id, RylL2SocketDriverIf* driver) {
    std::lock_guard<std::mutex> guard(mu_);
    if (driver)
      drivers_[connection_id] = driver;
    else
      drivers_.erase(connection_id);
  }

 private:
  std::mutex mu_;
  std::map<uint64_t, RylL2SocketDriverIf*> drivers_;
};

// Holds a loop until released, so that several sends queue before a drain.
// The held task shares the gate's state: it may still be waking when the
// gate itself is gone.
class LoopGate {
 public:
  // Tasks posted after this one wait behind it, so sends made while the gate lives pile up in the
  // ring and are met by the drain together.
  explicit LoopGate(base::MessageLoop* loop) : state_(std::make_shared<State>()) {
    loop->PostTask(FROM_HERE, base::BindOnce(
                                  [](std::shared_ptr<State> state) {
                                    std::unique_lock<std::mutex> guard(state->mu);
                                    state->cv.wait(guard, [&] { return state->open; });
                                  },
                                  state_));
  }
  // The flag is set under the lock, so the held task cannot miss it between testing the flag and
  // going to sleep. If the loop has not reached the task yet, the task finds the flag set and does
  // not wait at all.
  ~LoopGate() {
    std::lock_guard<std::mutex> guard(state_->mu);
    state_->open = true;
    state_->cv.notify_all();
  }
  // A copy would share the state, and its destructor would open the gate early.
  LoopGate(const LoopGate&) = delete;
  LoopGate& operator=(const LoopGate&) = delete;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  std::shared_ptr<State> state_;
};

// The same length and seed give the same bytes in each run, and different seeds keep payloads
// apart, so a piece that is lost, repeated or out of place shows up in a plain comparison.
std::string Pattern(size_t length, uint32_t seed) {
  std::string data(length, '\0');
  std::mt19937 random(seed);
  for (char& c : data) c = static_cast<char>(random());
  return data;
}

class SchedulerTest : public ::testing::Test {
 protected:
  // The tests need two loops: the concurrent one spreads its descriptors over loops_[0] and
  // loops_[1]. The others stay on loops_[0], whose counters are thread buffer 0.
  void SetUp() override {
    epoll_test::SizePool(0, 0, 2);
    loops_ = EpollLoopThreadPool::GetInstance()->getMessageLoops();
    loop_ = loops_.at(0);
    owner_ = std::make_shared<int>(0);
    drivers_.Set(kConnection, &driver_);
    scheduler_ = std::make_unique<TolmSocketBufferScheduler>(owner_, &drivers_);
  }
  // Tasks still queued may point at the driver, the lookup or the scheduler, so both loops are run
  // past them before the members are destroyed.
  void TearDown() override {
    for (base::MessageLoop* loop : loops_) epoll_test::RunOn(loop, [] {});
  }

  // Returns the number of bytes accepted, which may be less than offered. Callers pass temporaries
  // while the loop is still held, so the tests rely on the bytes being copied before the call
  // returns. The const_cast is there because iov_base is not const.
  int Send(int32_t fd, uint32_t stream_id, const std::string& data,
           int32_t kind = kSocketKindStream, RylL2SocketDriverIf* driver = nullptr) {
    struct iovec iov = {const_cast<char*>(data.data()), data.size()};
    return scheduler_->AddSocketDataToBuffer(loop_, fd, driver ? driver : &driver_, kConnection,
                                             stream_id, kind, &iov, 1);
  }
  // Everything posted to the loop so far has run.
  void Settle() { epoll_test::RunOn(loop_, [] {}); }
  uint32_t ThreadQueued() {
    return scheduler_->buffer()->GetThreadBuffer(0)->consumed_buffer_size_.load();
  }

  std::vector<base::MessageLoop*> loops_;
  base::MessageLoop* loop_ = nullptr;
  std::shared_ptr<int> owner_;
  RecordingDriver driver_;
  FakeDrivers drivers_;
  // Declared last and so destroyed first, while the owner, driver and lookup it was given still
  // exist.
  std::unique_ptr<TolmSocketBufferScheduler> scheduler_;
};

TEST_F(SchedulerTest, APartialTakeResumesAtItsOffsetAfterTheStreamCanWriteAgain) {
  const std::string data = Pattern(3000, 1);
  {
    LoopGate gate(loop_);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Send(5, 256, data.substr(i * 1000, 1000)), 1000);
    // Set while the gate still holds the loop, so the drain cannot run before its script is in
    // place.
    driver_.Script({{1500, false}});  // then 0 without EPROTO: blocked
  }
  Settle();
  EXPECT_EQ(driver_.write_lengths(0), (std::vector<size_t>{1000, 1000, 1000}));
  // The 1500 bytes taken cover the first node and half of the second, so the next call starts 500
  // bytes into the second. The empty script makes that call take 0, which marks the stream blocked
  // with 500 + 1000 bytes left.
  EXPECT_EQ(driver_.write_lengths(1), (std::vector<size_t>{500, 1000}));
  EXPECT_EQ(driver_.received(256), data.substr(0, 1500));
  EXPECT_FALSE(scheduler_->buffer()->GetQuicCanWrite(0, 5));
  EXPECT_EQ(scheduler_->GetConsumedWriteBufferSize(loop_, 5), 1500u);
  EXPECT_EQ(ThreadQueued(), 1500u);
  EXPECT_FALSE(scheduler_->IsFdBufferEmpty(loop_, 5));

  // While the stream is blocked a send that fits only queues.
  const size_t writes = driver_.write_count();
  const std::string more = Pattern(100, 2);
  ASSERT_EQ(Send(5, 256, more), 100);
  Settle();
  EXPECT_EQ(driver_.write_count(), writes);

  driver_.set_take_all(true);
  scheduler_->dataSendCanWrite(loop_, 5);
  Settle();
  EXPECT_EQ(driver_.write_lengths(writes), (std::vector<size_t>{500, 1000, 100}));
  EXPECT_EQ(driver_.received(256), data + more);
  EXPECT_TRUE(scheduler_->buffer()->GetQuicCanWrite(0, 5));
  EXPECT_TRUE(scheduler_->IsFdBufferEmpty(loop_, 5));
  EXPECT_EQ(scheduler_->GetConsumedWriteBufferSize(loop_, 5), 0u);
  EXPECT_EQ(ThreadQueued(), 0u);
  // One note in all: the socket never filled its buffer, so it was neither blocked nor released,
  // and the send counts as done when the ring runs empty, not after the partial take.
  EXPECT_EQ(driver_.notes(), (std::vector<std::string>{"done 256"}));
}

// Buffered datagrams beside unbuffered stream sockets: the datagram ring
// still drains once its stream can write again.
TEST_F(SchedulerTest, ADatagramRingResumesWhenStreamSocketsAreUnbuffered) {
  // The parameter is global to the process, so the destructor puts it back even when a failed
  // ASSERT leaves the test early.
  struct StreamsUnbuffered {
    StreamsUnbuffered() { oxa::param::system_buffer_tcp().set_value(0); }
    ~StreamsUnbuffered() { oxa::param::system_buffer_tcp().set_value(1); }
  } unbuffered;
  const std::string first = Pattern(800, 3);
  const std::string second = Pattern(700, 4);
  {
    LoopGate gate(loop_);
    ASSERT_EQ(Send(6, 260, first, kSocketKindDatagram), 800);
    ASSERT_EQ(Send(6, 260, second, kSocketKindDatagram), 700);
    driver_.Script({{800, false}});  // then blocked
  }
  Settle();
  EXPECT_EQ(driver_.received(260), first);
  driver_.set_take_all(true);
  scheduler_->dataSendCanWrite(loop_, 6);
  Settle();
  EXPECT_EQ(driver_.received(260), first + second);
  EXPECT_TRUE(scheduler_->IsFdBufferEmpty(loop_, 6));
}

TEST_F(SchedulerTest, AGoneStreamDropsEverythingAndLetsABlockedSocketWriteAgain) {
  const std::string data = Pattern(400000, 3);
  driver_.Script({{0, true}});
  {
    LoopGate gate(loop_);
    // 367001 is the most one descriptor may queue, so the last 32999 bytes are not accepted and
    // the socket is marked blocked.
    EXPECT_EQ(Send(7, 300, data), 367001);
    EXPECT_FALSE(scheduler_->buffer()->GetBufferCanWrite(0, 7));
    EXPECT_EQ(scheduler_->GetAvaliableWriteBufferSize(loop_, 7), 0u);
    // Nothing fits: 0 accepted, still blocked, and the posted drain will
    // clear the block once room is made.
    EXPECT_EQ(Send(7, 300, data.substr(0, 10)), 0);
  }
  Settle();
  EXPECT_EQ(driver_.received(300), "");
  // Both short sends note a block, the first for its cut tail and the second for getting nothing
  // in. The drain then meets EPROTO, throws the queue away and releases the socket, with 0 in
  // place of the descriptor.
  EXPECT_EQ(driver_.notes(),
            (std::vector<std::string>{"block 300", "block 300", "canwrite 300 0", "done 300"}));
  EXPECT_TRUE(scheduler_->buffer()->GetBufferCanWrite(0, 7));
  EXPECT_TRUE(scheduler_->IsFdBufferEmpty(loop_, 7));
  EXPECT_EQ(scheduler_->GetConsumedWriteBufferSize(loop_, 7), 0u);
  EXPECT_EQ(ThreadQueued(), 0u);
  EXPECT_EQ(scheduler_->GetAvaliableWriteBufferSize(loop_, 7), 367001u);
}

// With the stream blocked, a socket that is blocked too still posts a drain
// while at most 183500 bytes are queued (the drain lets it write again once
// room is made); with more it waits for the stream.
TEST_F(SchedulerTest, ABlockedSocketOverABlockedStreamDrainsOnlyBelowTheThreshold) {
  // |queued| is what waits before the second send. That send fills the ring to 367001 in both
  // rows, so the threshold must be judged on the amount from before it: with 183500 queued it adds
  // 183501, with 183501 it adds 183500.
  struct Row {
    size_t queued;
    bool drained;
  };
  int32_t fd = 20;
  for (const Row& row : {Row{183500, true}, Row{183501, false}}) {
    SCOPED_TRACE(row.queued);
    // A new descriptor for each row, so the second starts with an empty ring and neither side
    // blocked.
    ++fd;
    driver_.set_take_all(false);
    ASSERT_EQ(Send(fd, 400, Pattern(row.queued, 9)), static_cast<int>(row.queued));
    Settle();
    ASSERT_FALSE(scheduler_->buffer()->GetQuicCanWrite(0, fd));
    const size_t writes = driver_.write_count();
    driver_.set_take_all(true);
    EXPECT_EQ(Send(fd, 400, Pattern(400000, 10)), static_cast<int>(367001 - row.queued));
    Settle();
    EXPECT_EQ(driver_.write_count() > writes, row.drained);
    EXPECT_EQ(scheduler_->buffer()->GetBufferCanWrite(0, fd), row.drained);
    EXPECT_EQ(scheduler_->IsFdBufferEmpty(loop_, fd), row.drained);
    // In the first row the ring is empty by now and this changes nothing. In the second it is what
    // gets the waiting bytes out.
    scheduler_->dataSendCanWrite(loop_, fd);
    Settle();
    EXPECT_TRUE(scheduler_->IsFdBufferEmpty(loop_, fd));
    EXPECT_TRUE(scheduler_->buffer()->GetBufferCanWrite(0, fd));
  }
  EXPECT_EQ(ThreadQueued(), 0u);
}

TEST_F(SchedulerTest, ADatagramIsQueuedWholeOrRefused) {
  driver_.set_take_all(false);
  {
    LoopGate gate(loop_);
    // Leaves 367001 - 365501 = 1500 bytes of room. The 2000-byte datagram is refused without
    // changing the count, while the two pieces of 4 and 1496 bytes fit exactly and are queued as
    // one.
    ASSERT_EQ(Send(9, 260, Pattern(365501, 4), kSocketKindDatagram), 365501);
    EXPECT_EQ(Send(9, 260, Pattern(2000, 5), kSocketKindDatagram), 0);
    EXPECT_EQ(scheduler_->GetConsumedWriteBufferSize(loop_, 9), 365501u);
    const std::string header = "abcd";
    const std::string payload = Pattern(1496, 6);
    struct iovec iov[2] = {{const_cast<char*>(header.data()), header.size()},
                           {const_cast<char*>(payload.data()), payload.size()}};
    EXPECT_EQ(scheduler_->AddSocketDataToBuffer(loop_, 9, &driver_, kConnection, 260,
                                                kSocketKindDatagram, iov, 2),
              1500);
  }
  // The drain may already have run and found the stream blocked, or may run after this line and
  // take everything. The resume below makes both orders end the same way.
  driver_.set_take_all(true);
  scheduler_->dataSendCanWrite(loop_, 9);
  Settle();
  EXPECT_EQ(driver_.received(260).size(), 367001u);
  EXPECT_EQ(driver_.received(260).substr(365501, 4), "abcd");
}

TEST_F(SchedulerTest, BadCallsAreRefused) {
  const std::string data = "x";
  struct iovec empty = {nullptr, 0};
  EXPECT_EQ(scheduler_->AddSocketDataToBuffer(loop_, 5, &driver_, kConnection, 256,
                                              kSocketKindStream, &empty, 1),
            0);
  EXPECT_EQ(scheduler_->AddSocketDataToBuffer(loop_, 5, &driver_, kConnection, 256,
                                              kSocketKindStream, nullptr, 0),
            0);
  // A loop outside the protocol pool has no buffer index.
  base::MessageLoop* outside = EpollLoopThreadPool::GetInstance()->receive_loop();
  struct iovec iov = {const_cast<char*>(data.data()), 1};
  EXPECT_EQ(scheduler_->AddSocketDataToBuffer(outside, 5, &driver_, kConnection, 256,
                                              kSocketKindStream, &iov, 1),
            -1);
  EXPECT_EQ(scheduler_->GetAvaliableWriteBufferSize(outside, 5), 0u);
  EXPECT_EQ(scheduler_->GetConsumedWriteBufferSize(nullptr, 5), 0u);
  EXPECT_TRUE(scheduler_->IsFdBufferEmpty(outside, 5));
  EXPECT_TRUE(scheduler_->CloseFdBuffer(outside, 5));
  // Lets any drain that a refused call might have posted run, so that the zero write count means
  // something.
  Settle();
  EXPECT_EQ(driver_.write_count(), 0u);
  // The refused calls must not leave a descriptor counted as active either.
  EXPECT_EQ(scheduler_->buffer()->GetThreadBuffer(0)->active_fd_count_.load(), 0u);
}

// The connection is reset (its driver freed) or its node gets a new driver
// while nodes wait: they are dropped, the old driver is never called (ASan
// sees the freed one), and the socket hears through the connection's
// current driver, if there is one.
TEST_F(SchedulerTest, NodesOfAGoneOrReplacedDriverAreDropped) {
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "gone");
    auto old_driver = std::make_unique<RecordingDriver>();
    RecordingDriver new_driver;
    new_driver.set_take_all(true);
    drivers_.Set(kConnection, old_driver.get());
    {
      LoopGate gate(loop_);
      // More than fits, so the socket ends up blocked and has to be told when the nodes are
      // dropped.
      EXPECT_EQ(Send(11, 264, Pattern(400000, 7), kSocketKindStream, old_driver.get()), 367001);
      // The lookup is changed before the old driver is freed, so it never hands out a dead
      // pointer.
      drivers_.Set(kConnection, replaced ? &new_driver : nullptr);
      old_driver.reset();
    }
    // new_driver is local to this pass, so the loop must be finished with it before the pass ends.
    Settle();
    EXPECT_EQ(new_driver.write_count(), 0u);
    EXPECT_EQ(new_driver.notes(), replaced ? (std::vector<std::string>{"canwrite 264 0",
                                                                       "done 264"})
                                           : std::vector<std::string>{});
    EXPECT_TRUE(scheduler_->IsFdBufferEmpty(loop_, 11));
    EXPECT_EQ(scheduler_->GetConsumedWriteBufferSize(loop_, 11), 0u);
    EXPECT_EQ(ThreadQueued(), 0u);
    // Both passes use descriptor 11, so its entry is closed before the next one.
    EXPECT_TRUE(scheduler_->CloseFdBuffer(loop_, 11));
  }
}

TEST_F(SchedulerTest, ADrainPostedBeforeTheOwnerWentDoesNothing) {
  {
    LoopGate gate(loop_);
    ASSERT_EQ(Send(13, 268, Pattern(100, 8)), 100);
    // The drain is already posted but still behind the gate when the owner goes.
    owner_.reset();
  }
  Settle();
  EXPECT_EQ(driver_.write_count(), 0u);
  // The skipped drain left its 100 bytes queued; closing the descriptor is what takes them off the
  // thread's count.
  EXPECT_TRUE(scheduler_->CloseFdBuffer(loop_, 13));
  EXPECT_EQ(ThreadQueued(), 0u);
}

// Four application threads write numbered 32-bit words on descriptors of
// both loops in random sizes, while the driver takes random amounts, blocks
// and resumes: each descriptor's words reach it once, in order.
TEST_F(SchedulerTest, ConcurrentSendersLoseAndRepeatNothing) {
  constexpr int kThreads = 4;
  // 4000000 bytes per descriptor, more than ten times what its ring may hold, so senders are
  // likely to run into the limit again and again.
  constexpr uint32_t kWords = 1000000;
  auto stream_of = [](int32_t fd) { return static_cast<uint32_t>(fd + 255); };
  auto loop_of = [this](int32_t fd) { return loops_[fd % 2]; };

  std::mutex mu;
  std::condition_variable cv;
  std::map<int32_t, bool> can_write;
  // Turns the driver's notes into one flag per descriptor. Streams 256 to 259 stand for
  // descriptors 1 to 4, so the descriptor can be worked out when the note carries 0 for it. Notes
  // of finished sends match neither pattern and are ignored.
  driver_.set_on_note([&](const std::string& note) {
    unsigned stream = 0;
    int fd = 0;
    std::lock_guard<std::mutex> guard(mu);
    if (std::sscanf(note.c_str(), "block %u", &stream) == 1) {
      can_write[static_cast<int32_t>(stream) - 255] = false;
    } else if (std::sscanf(note.c_str(), "canwrite %u %d", &stream, &fd) == 2) {
      can_write[fd != 0 ? fd : static_cast<int32_t>(stream) - 255] = true;
      cv.notify_all();
    }
  });
  std::mt19937 take_random(42);
  driver_.set_chooser([&](size_t offered) {
    // Only the loops call writev; the lock keeps the two apart.
    std::lock_guard<std::mutex> guard(mu);
    // About one call in eight takes nothing and so blocks the stream. The others take from 1 byte
    // up to the whole offer, which also ends takes in the middle of a node or a word.
    if (take_random() % 8 == 0) return RecordingDriver::Take{0, false};
    return RecordingDriver::Take{static_cast<int>(1 + take_random() % offered), false};
  });
  // A blocked stream reports that it can write again a little later.
  driver_.set_on_block([&](int32_t fd) { scheduler_->dataSendCanWrite(loop_of(fd), fd); });

  {
    std::lock_guard<std::mutex> guard(mu);
    for (int32_t fd = 1; fd <= kThreads; ++fd) can_write[fd] = true;
  }
  std::vector<std::thread> senders;
  std::vector<bool> stalled(kThreads + 1, false);
  for (int32_t fd = 1; fd <= kThreads; ++fd) {
    senders.emplace_back([&, fd] {
      std::vector<uint32_t> words(kWords);
      for (uint32_t i = 0; i < kWords; ++i) words[i] = i + 1;
      const auto* bytes = reinterpret_cast<const char*>(words.data());
      const size_t total = words.size() * sizeof(uint32_t);
      std::mt19937 random(static_cast<uint32_t>(fd));
      size_t offset = 0;
      while (offset < total) {
        // Sizes from 1 to 20000 ignore word boundaries, so a single lost or repeated byte shifts
        // the words behind it and fails the check below.
        const size_t want = std::min<size_t>(total - offset, 1 + random() % 20000);
        struct iovec iov = {const_cast<char*>(bytes + offset), want};
        const int n = scheduler_->AddSocketDataToBuffer(loop_of(fd), fd, &driver_, kConnection,
                                                        stream_of(fd), kSocketKindStream, &iov, 1);
        ASSERT_GE(n, 0);
        offset += static_cast<size_t>(n);
        // A short count means the socket was blocked during the call. If the drain has made room
        // since, the flag is already true again and the wait returns at once.
        if (static_cast<size_t>(n) < want) {
          std::unique_lock<std::mutex> guard(mu);
          if (!cv.wait_for(guard, std::chrono::seconds(30), [&] { return can_write[fd]; })) {
            stalled[fd] = true;
            return;
          }
        }
      }
    });
  }
  for (auto& t : senders) t.join();
  size_t blocks = 0;
  for (const std::string& note : driver_.notes()) blocks += note.rfind("block ", 0) == 0;
  EXPECT_GT(blocks, 0u);
  for (int32_t fd = 1; fd <= kThreads; ++fd) {
    SCOPED_TRACE(fd);
    EXPECT_FALSE(stalled[fd]);
    ASSERT_TRUE(driver_.WaitForReceived(stream_of(fd), kWords * sizeof(uint32_t)));
  }
  // The driver stores bytes inside writev, before the drain has subtracted them, so both loops
  // have to finish their tasks before the counters are read.
  for (base::MessageLoop* loop : loops_) epoll_test::RunOn(loop, [] {});
  for (int32_t fd = 1; fd <= kThreads; ++fd) {
    const std::string got = driver_.received(stream_of(fd));
    // The wait above accepts surplus bytes; this comparison does not, so repeated data at the end
    // is caught.
    ASSERT_EQ(got.size(), kWords * sizeof(uint32_t));
    bool in_order = true;
    for (uint32_t i = 0; i < kWords && in_order; ++i) {
      uint32_t word = 0;
      std::memcpy(&word, got.data() + i * sizeof(uint32_t), sizeof(word));
      in_order = word == i + 1;
    }
    EXPECT_TRUE(in_order) << fd;
    EXPECT_EQ(scheduler_->GetConsumedWriteBufferSize(loop_of(fd), fd), 0u);
  }
  for (int32_t index = 0; index < 2; ++index)
    EXPECT_EQ(scheduler_->buffer()->GetThreadBuffer(index)->consumed_buffer_size_.load(), 0u);
}

}  // namespace
}  // namespace net
