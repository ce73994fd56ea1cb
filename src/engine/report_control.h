// Periodic traffic statistics: reporters register for statistic types with
// the process-wide ReportControl, whose "Statistic" thread runs one repeating
// ControlTimer per interval and asks the reporters of that interval's types
// to report. The client registers reporters but never starts a timer.
#ifndef ENGINE_REPORT_CONTROL_H_
#define ENGINE_REPORT_CONTROL_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/named_lock.h"
#include "base/thread.h"
#include "base/timer.h"

namespace oxa {

enum StatisticType : int32_t {
  STATISTIC_SLAVE = 0,
  STATISTIC_L2 = 1,
  STATISTIC_EPOLL_THROUGHPUT = 2,
  STATISTIC_USER_COUNT = 3,
  STATISTIC_RTT = 4,
  STATISTIC_RELAY_STATUS = 5,
  STATISTIC_RELAY = 6,
  STATISTIC_RESERVED = 7,
};

class StatisticReporter {
 public:
  virtual ~StatisticReporter() {}
  // Reports |type|, one of the types it registered for.
  virtual void DoReport(int32_t type) = 0;
};

class ReportControl;

// One repeating timer on the "Statistic" loop; built on that loop.
class ControlTimer {
 public:
  ControlTimer(ReportControl& control, int32_t interval_seconds);
  ~ControlTimer();
  ControlTimer(const ControlTimer&) = delete;
  ControlTimer& operator=(const ControlTimer&) = delete;
  int32_t interval() const { return interval_; }

 private:
  void OnTimer();
  ReportControl& control_;
  int32_t interval_;
  base::RepeatingTimer timer_;
};

class ReportControl {
 public:
  // Created on first use with its "Statistic" thread; never destroyed.
  static ReportControl* GetInstance();

  // Adds |reporter| under each of the |count| types, while test:enable_statistic is on.
  void RegisterReporter(StatisticReporter* reporter, int32_t count, const int32_t* types);
  // Removes |reporter| from every type. From any other thread it returns only
  // after a DoReport of |reporter| running on the "Statistic" loop has
  // returned, so the reporter may be freed next; on that loop it removes at
  // once.
  void UnregisterReporter(StatisticReporter* reporter);
  // Posts DoInit with (type, interval seconds) pairs to the "Statistic" loop.
  void Init(const std::vector<std::pair<int32_t, int32_t>>& pairs);
  // On the "Statistic" loop: one timer per interval, the type added to it.
  void DoInit(const std::vector<std::pair<int32_t, int32_t>>& pairs);
  // Writes the report line(s) of |type| from |length| bytes of values.
  void ReportStatistic(StatisticReporter* reporter, int32_t type, int32_t length,
                       std::unique_ptr<uint8_t[]> data);
  // Keeps a value for the management agent's tables.
  void RecordData(int32_t type, int32_t index, uint64_t value);
  void StartSubSnmpAgent();

  base::MessageLoop* GetLoop() const { return loop_; }

  // Test views.
  size_t TimerCountForTest();
  std::vector<int32_t> TypesAtIntervalForTest(int32_t interval);
  bool IsRegisteredForTest(StatisticReporter* reporter, int32_t type);
  uint64_t RecordedValueForTest(int32_t type, int32_t index);

 private:
  friend class ControlTimer;
  ReportControl();
  void OnInterval(int32_t interval);

  std::map<int32_t, std::unique_ptr<ControlTimer>> timers_;
  std::map<int32_t, std::vector<int32_t>> interval_types_;
  std::map<int32_t, std::set<StatisticReporter*>> reporters_;
  std::map<std::pair<int32_t, int32_t>, uint64_t> records_;
  NamedLock lock_;
  // Held while one interval's reports run (taken before lock_).
  std::mutex reporting_;
  base::Thread thread_;
  base::Thread* snmp_thread_ = nullptr;
  base::MessageLoop* loop_ = nullptr;
};

}  // namespace oxa

#endif  // ENGINE_REPORT_CONTROL_H_
