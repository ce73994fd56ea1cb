// Statistics controller: registration of the epoll loop, interval timers,
// report texts and the epoll loop's throughput record.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/registered_parameters.h"
#include "engine/report_control.h"
#include "epoll/epoll_loop.h"
#include "epoll/epoll_loop_thread_pool.h"
#include "epoll_test_support.h"

namespace net {
namespace {

using epoll_test::LogCapture;
using oxa::ReportControl;

// Checks that the epoll loop reports its traffic to the ReportControl singleton and that the
// controller turns raw counters into log text. Tests size the pool, then query the controller or
// call it directly with hand-built buffers, so no interval timer has to fire. Results are read
// back through LogCapture, which is installed before the action whose lines are counted. Loop,
// pool and controller are process-wide, so a test sets up the pool state it relies on.
EpollLoop* Loop() { return EpollLoopThreadPool::GetInstance()->GetEpollLoop(); }

TEST(StatisticsTest, LoopRegistersOnlyWhileEnabled) {
  LogCapture::Get().Install();
  oxa::param::test_enable_statistic().set_value(0);
  epoll_test::SizePool(0, 0, 2);
  EXPECT_FALSE(ReportControl::GetInstance()->IsRegisteredForTest(Loop(), 2));
  EXPECT_EQ(0u, LogCapture::Get().Count("ReportControl::RegisterReporter"));
}

TEST(StatisticsTest, DefaultRegistersForThroughputAndReportsNothing) {
  LogCapture::Get().Install();
  epoll_test::SizePool(0, 0, 2);
  EXPECT_TRUE(ReportControl::GetInstance()->IsRegisteredForTest(Loop(), 2));
  EXPECT_FALSE(ReportControl::GetInstance()->IsRegisteredForTest(Loop(), 0));
  // Registration alone starts no timer; the next test gets one only through DoInit.
  EXPECT_EQ(0u, ReportControl::GetInstance()->TimerCountForTest());
  EXPECT_EQ(0u, LogCapture::Get().Count("statistic"));
}

TEST(StatisticsTest, OneTimerPerInterval) {
  ReportControl* control = ReportControl::GetInstance();
  // Types 2 and 0 share interval 10, so they must share one timer and keep the order in which they
  // were given. DoInit runs on the controller's own loop.
  epoll_test::RunOn(control->GetLoop(), [control] { control->DoInit({{2, 10}, {0, 10}}); });
  EXPECT_EQ(1u, control->TimerCountForTest());
  EXPECT_EQ((std::vector<int32_t>{2, 0}), control->TypesAtIntervalForTest(10));
}

// Copies the values' raw bytes and stores the byte count in length, so T must match the width the
// report type reads: 18 uint32_t values give 72. Callers pass the size as a literal because C++
// does not fix argument evaluation order, so length might be read before it is set.
template <typename T>
std::unique_ptr<uint8_t[]> Buffer(const std::vector<T>& values, int32_t* length) {
  *length = static_cast<int32_t>(values.size() * sizeof(T));
  auto data = std::make_unique<uint8_t[]>(static_cast<size_t>(*length));
  memcpy(data.get(), values.data(), static_cast<size_t>(*length));
  return data;
}

TEST(StatisticsTest, ReportTexts) {
  LogCapture::Get().Install();
  ReportControl* control = ReportControl::GetInstance();
  int32_t length;
  control->ReportStatistic(nullptr, 0, 0, nullptr);
  // Only the eighth value is converted here, from bytes to kilobits: 1024 * 8 / 1024 = 8.
  control->ReportStatistic(nullptr, 0, 64, Buffer<uint64_t>({1, 2, 3, 4, 5, 6, 7, 1024}, &length));
  control->ReportStatistic(nullptr, 1, 72,
                           Buffer<uint32_t>(std::vector<uint32_t>(18, 1024), &length));
  // 2048 bytes print as 16 kb and 128 as 1 kb; the expected line shows nothing of 3 and 4.
  control->ReportStatistic(nullptr, 2, 32, Buffer<uint64_t>({2048, 128, 3, 4}, &length));
  control->ReportStatistic(nullptr, 3, 8, Buffer<uint32_t>({5, 9}, &length));
  // Pairs of host id and microseconds. Milliseconds are truncated, so 2500 prints as 2, and the
  // bracketed number counts the values consumed so far.
  control->ReportStatistic(nullptr, 4, 16, Buffer<uint32_t>({77, 15000, 78, 2500}, &length));
  // The expected line prints values 5 to 8 before 1 to 4.
  control->ReportStatistic(nullptr, 6, 64, Buffer<uint64_t>({1, 2, 3, 4, 5, 6, 7, 8}, &length));
  control->ReportStatistic(nullptr, 5, 8, Buffer<uint64_t>({1}, &length));
  control->ReportStatistic(nullptr, 7, 8, Buffer<uint64_t>({1}, &length));
  const char* expected[] = {
      "Slave statistic(kb): 1 2 3 4 5 6 7 8",
      "L2 statistic(kb): 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8",
      "EpollLoop Throughput statistic: sent=16(kb) read=1(kb)",
      "User count statistic: active=5 total=9",
      "\t[2] RTT statistic: host_id=77 \t rtt=15(ms)",
      "\t[4] RTT statistic: host_id=78 \t rtt=2(ms)",
  };
  for (const char* line : expected) EXPECT_EQ(1u, LogCapture::Get().Count(line)) << line;
  EXPECT_EQ(1u, LogCapture::Get().Count(
                    "relay_statics:  snd_data_indication_cnt= 5 send size = 6 "
                    "rcv_data_indication_cnt= 7 rcv size = 8 tcp_tx size= 1 tcp_rx size= 2 "
                    "tcp_tx packages= 3 tcp_rx packages= 4"));
  // The empty type-0 report and types 5 and 7 add nothing beyond these.
  EXPECT_EQ(2u, LogCapture::Get().Count("Slave statistic(kb): "));
  // Seven "statistic" lines (two slave, one L2, one throughput, one user count, two RTT) plus one
  // relay line make eight.
  EXPECT_EQ(8u, LogCapture::Get().Lines("statistic").size() +
                    LogCapture::Get().Lines("relay_statics").size());
}

TEST(StatisticsDeathTest, UnknownTypeIsAnInvariantFailure) {
  int32_t length;
  EXPECT_DEATH(ReportControl::GetInstance()->ReportStatistic(
                   nullptr, 9, 8, Buffer<uint64_t>({1}, &length)),
               "Check failed: 0 && \"Type Mismatch\". ");
}

TEST(StatisticsTest, ThroughputRecordCountsAndResets) {
  LogCapture::Get().Install();
  epoll_test::SizePool(0, 0, 2);
  EpollLoopThreadPool* pool = EpollLoopThreadPool::GetInstance();
  int32_t fd = pool->create_fd();
  uint16_t port = 0;
  // Port 0 lets the system choose; the chosen port comes back in port and serves as the source
  // address below.
  ASSERT_EQ(0, pool->bind_and_Listen(fd, epoll_test::Loopback(0), &port, nullptr));
  epoll_test::UdpPeer peer;
  std::string data(1024, 'd');
  ASSERT_EQ(1024, Loop()->send_socket_data(" UE_MODE  ", fd, data.data(), 1024,
                                            epoll_test::Loopback(port), peer.address(), nullptr));
  EXPECT_EQ(data, peer.Receive());
  Loop()->DoReport(2);
  // The second report, with no traffic in between, shows that the first one cleared the counters.
  Loop()->DoReport(2);
  auto lines = LogCapture::Get().Lines("EpollLoop Throughput statistic: ");
  ASSERT_EQ(2u, lines.size());
  // 1024 bytes sent are 8 kb; read stays 0 because the peer, not the loop, receives the datagram.
  EXPECT_NE(std::string::npos, lines[0].find("sent=8(kb) read=0(kb)"));
  EXPECT_NE(std::string::npos, lines[1].find("sent=0(kb) read=0(kb)"));
}

TEST(StatisticsDeathTest, LoopReportsOnlyThroughput) {
  epoll_test::SizePool(0, 0, 2);
  EXPECT_DEATH(Loop()->DoReport(1), "Statistic type mismatch");
}

}  // namespace
}  // namespace net
