/*
 * Exercises how bound callbacks treat the objects and arguments they hold, using a small
 * accumulator whose totals and text show which calls really ran. Weak, shared and raw receivers
 * are bound in turn, and some tasks go through a message loop so that the owner can let go between
 * posting and running. The loop runs tasks only inside RunUntilIdle, which makes that order
 * deterministic on one thread.
 */
#include "base/bind.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/message_loop.h"
#include "base/weak_ptr.h"

namespace base {
namespace {

class Counter {
 public:
  explicit Counter(int* destroyed = nullptr) : destroyed_(destroyed) {}
  ~Counter() {
    // The count lives outside the object, so a test can still read it after destruction; with a
    // null pointer nothing is counted.
    if (destroyed_) ++*destroyed_;
  }
  void Add(int n) { total_ += n; }
  void Append(const std::string& s) { text_ += s; }
  int AddAndGet(int a, int b) { return total_ += a + b; }
  int Total() const { return total_; }
  const std::string& text() const { return text_; }
  WeakPtr<Counter> AsWeakPtr() { return weak_factory_.GetWeakPtr(); }
  void Invalidate() { weak_factory_.InvalidateWeakPtrs(); }

 private:
  int* destroyed_;
  int total_ = 0;
  std::string text_;
  // Declared last, so it is destroyed first and weak pointers are cut before the other members go.
  WeakPtrFactory<Counter> weak_factory_{this};
};

TEST(BindTest, WeakBoundTaskIsSkippedOnceItsObjectIsGone) {
  MessageLoop loop;
  auto counter = std::make_unique<Counter>();
  Counter* raw = counter.get();
  loop.PostTask(FROM_HERE, BindOnce(&Counter::Add, counter->AsWeakPtr(), 5));
  loop.RunUntilIdle();
  EXPECT_EQ(raw->Total(), 5);

  RepeatingClosure weak_task = BindRepeating(&Counter::Add, counter->AsWeakPtr(), 1);
  EXPECT_FALSE(weak_task.IsCancelled());
  // Posting a copy leaves weak_task usable for the checks after the reset.
  loop.PostTask(FROM_HERE, weak_task);
  counter.reset();  // before the task runs
  EXPECT_TRUE(weak_task.IsCancelled());
  loop.RunUntilIdle();  // would touch freed memory if not skipped (ASan)
  weak_task.Run();

  // InvalidateWeakPtrs cuts earlier pointers only.
  Counter other;
  WeakPtr<Counter> old = other.AsWeakPtr();
  other.Invalidate();
  WeakPtr<Counter> fresh = other.AsWeakPtr();
  BindOnce(&Counter::Add, old, 7).Run();
  BindOnce(&Counter::Add, fresh, 2).Run();
  EXPECT_FALSE(old);
  EXPECT_EQ(other.Total(), 2);
}

TEST(BindTest, SharedBoundTaskKeepsItsObjectAliveUntilItRan) {
  MessageLoop loop;
  int destroyed = 0;
  auto counter = std::make_shared<Counter>(&destroyed);
  std::weak_ptr<Counter> watch = counter;
  loop.PostTask(FROM_HERE, BindOnce(
                               [](std::shared_ptr<Counter> c, int* d) {
                                 EXPECT_EQ(*d, 0);
                                 c->Add(3);
                               },
                               counter, &destroyed));
  loop.PostTask(FROM_HERE, BindOnce(&Counter::Add, counter, 4));
  // The two queued tasks now hold the only owning references.
  counter.reset();
  EXPECT_EQ(destroyed, 0);
  loop.RunUntilIdle();
  // Both tasks ran on the object and released it afterwards.
  EXPECT_EQ(destroyed, 1);
  EXPECT_TRUE(watch.expired());
}

TEST(BindTest, BoundArgumentsAreCopiesAndRemainingArgumentsComeAtRun) {
  Counter counter;
  std::string word = "before";
  RepeatingClosure append = BindRepeating(&Counter::Append, &counter, word);
  word = "after";
  append.Run();
  RepeatingClosure copy = append;  // copies share one bound state
  copy.Run();
  EXPECT_EQ(counter.text(), "beforebefore");

  RepeatingCallback<int(int)> partial = BindRepeating(&Counter::AddAndGet, Unretained(&counter), 10);
  EXPECT_EQ(partial.Run(1), 11);
  // The total carries over from the first run: 11 + 10 + 2 = 23.
  EXPECT_EQ(partial.Run(2), 23);

  // A once callback moves its bound arguments into the call.
  auto owned = std::make_unique<int>(42);
  OnceCallback<int()> take = BindOnce([](std::unique_ptr<int> p) { return *p; }, std::move(owned));
  // Run consumes a once callback, hence the std::move and the null state checked next.
  EXPECT_EQ(std::move(take).Run(), 42);
  EXPECT_TRUE(take.is_null());

  // A repeating callback converts to a once callback and still runs.
  OnceClosure once = append;
  std::move(once).Run();
  EXPECT_EQ(counter.text(), "beforebeforebefore");
}

}  // namespace
}  // namespace base
