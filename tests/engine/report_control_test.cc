// Unregistering a statistics reporter: once the call returns, the
// "Statistic" loop never calls the reporter again, even when it was reporting
// while the call was made.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "base/bind.h"
#include "base/waitable_event.h"
#include "engine/registered_parameters.h"
#include "engine/report_control.h"

namespace oxa {
namespace {

constexpr int32_t kType = STATISTIC_RESERVED;

class BlockingReporter : public StatisticReporter {
 public:
  void DoReport(int32_t) override {
    // A call after the first is the fault under test; counted, never blocked.
    if (calls.fetch_add(1) != 0) return;
    in_report = true;
    entered.set_value();
    go.get_future().wait();
    in_report = false;
  }
  std::atomic<bool> in_report{false};
  std::atomic<int> calls{0};
  std::promise<void> entered;
  std::promise<void> go;
};

class CountingReporter : public StatisticReporter {
 public:
  void DoReport(int32_t) override {
    if (calls.fetch_add(1) == 0) reported.set_value();
  }
  std::atomic<int> calls{0};
  std::promise<void> reported;
};

void RunOnStatisticLoop(std::function<void()> task) {
  base::WaitableEvent done;
  ReportControl::GetInstance()->GetLoop()->PostTask(
      FROM_HERE, base::BindOnce(
                     [](std::function<void()>* t, base::WaitableEvent* d) {
                       (*t)();
                       d->Signal();
                     },
                     &task, &done));
  done.Wait();
}

TEST(ReportControlTest, UnregisterWaitsForARunningReportAndStopsLaterOnes) {
  param::test_enable_statistic().set_value(1);
  ReportControl* control = ReportControl::GetInstance();
  auto reporter = std::make_unique<BlockingReporter>();
  // A second reporter of the type, so the test can see that reports go on
  // after the first one has left.
  CountingReporter witness;
  const int32_t types[] = {kType};
  control->RegisterReporter(reporter.get(), 1, types);
  RunOnStatisticLoop([control] { control->DoInit({{kType, 1}}); });

  ASSERT_EQ(std::future_status::ready,
            reporter->entered.get_future().wait_for(std::chrono::seconds(10)));
  std::atomic<bool> in_report_at_return{true};
  auto unregister = std::async(std::launch::async, [&] {
    control->UnregisterReporter(reporter.get());
    in_report_at_return = reporter->in_report.load();
  });
  // It must not return while the report runs.
  EXPECT_EQ(std::future_status::timeout, unregister.wait_for(std::chrono::milliseconds(100)));
  reporter->go.set_value();
  ASSERT_EQ(std::future_status::ready, unregister.wait_for(std::chrono::seconds(10)));
  EXPECT_FALSE(in_report_at_return);
  EXPECT_FALSE(control->IsRegisteredForTest(reporter.get(), kType));
  const int calls = reporter->calls;
  reporter.reset();

  control->RegisterReporter(&witness, 1, types);
  ASSERT_EQ(std::future_status::ready,
            witness.reported.get_future().wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(1, calls);
  control->UnregisterReporter(&witness);
}

TEST(ReportControlTest, UnregisterOnTheStatisticLoopRemovesAtOnce) {
  param::test_enable_statistic().set_value(1);
  ReportControl* control = ReportControl::GetInstance();
  CountingReporter reporter;
  const int32_t types[] = {STATISTIC_SLAVE, STATISTIC_L2};
  control->RegisterReporter(&reporter, 2, types);
  RunOnStatisticLoop([&] { control->UnregisterReporter(&reporter); });
  EXPECT_FALSE(control->IsRegisteredForTest(&reporter, STATISTIC_SLAVE));
  EXPECT_FALSE(control->IsRegisteredForTest(&reporter, STATISTIC_L2));
}

}  // namespace
}  // namespace oxa
