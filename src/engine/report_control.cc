/*
 * Gathers statistic records from reporters at fixed intervals and turns them into log lines and
 * stored values. A tick runs from ControlTimer::OnTimer to OnInterval, which calls DoReport on the
 * reporters of that interval's types; they answer through ReportStatistic, and RTT and relay
 * status values go on to RecordData. Timers are built and fire on the loop of thread_, while
 * reporters may come and go from other threads. lock_ guards the maps and is released before a
 * reporter is called. reporting_ spans a whole interval and is taken before lock_, so it must not
 * be requested while lock_ is held.
 */
#include "engine/report_control.h"

#include <cstring>
#include <sstream>

#include "base/bind.h"
#include "base/logging.h"
#include "base/waitable_event.h"
#include "engine/registered_parameters.h"

namespace oxa {

namespace {

// Counts units of 1024 bits, rounded down: 1024 bytes give 8, while 127 bytes give 1016 >> 10 = 0.
uint64_t Kilobits(uint64_t bytes) { return (bytes * 8) >> 10; }

// Copies whole values only: 10 bytes read as uint32_t give 2 values, and the last 2 bytes are
// dropped. A length of zero or less gives an empty vector. Going through memcpy puts no alignment
// demand on |data|.
template <typename T>
std::vector<T> Values(const uint8_t* data, int32_t length) {
  std::vector<T> out(length > 0 ? static_cast<size_t>(length) / sizeof(T) : 0);
  if (!out.empty()) memcpy(out.data(), data, out.size() * sizeof(T));
  return out;
}

}  // namespace

ControlTimer::ControlTimer(ReportControl& control, int32_t interval_seconds)
    : control_(control), interval_(interval_seconds) {
  CHECK(base::MessageLoop::current() == control_.GetLoop());
  // The callback keeps a bare pointer to this object, so it must stay at one address while the
  // timer runs; timers_ holds it through a unique_ptr for that.
  timer_.Start(FROM_HERE, base::TimeDelta::FromSeconds(interval_seconds),
               base::BindRepeating([](ControlTimer* self) { self->OnTimer(); }, this));
}

ControlTimer::~ControlTimer() {}

void ControlTimer::OnTimer() { control_.OnInterval(interval_); }

ReportControl* ReportControl::GetInstance() {
  // Owns a running thread, so it is never destroyed.
  static ReportControl* const instance = new ReportControl;
  return instance;
}

ReportControl::ReportControl() : lock_("ReportControl", 5), thread_("Statistic") {
  thread_.Start();
  // Written only here, once the thread has started, so GetLoop can read it without lock_.
  loop_ = thread_.message_loop();
  CHECK(loop_);
}

void ReportControl::RegisterReporter(StatisticReporter* reporter, int32_t count,
                                     const int32_t* types) {
  // The switch is read at this call only: a reporter turned away here is not added when the
  // parameter is turned on later.
  if (param::test_enable_statistic().value() <= 0) return;
  LOG(INFO) << "ReportControl::RegisterReporter";
  NamedAutoLock guard(lock_, __func__, __FILE__);
  for (int32_t i = 0; i < count; ++i) reporters_[types[i]].insert(reporter);
}

void ReportControl::Init(const std::vector<std::pair<int32_t, int32_t>>& pairs) {
  LOG(INFO) << "ReportControl::Init";
  // The pairs are copied into the task, so the caller's vector may go away at once. The work has
  // to move to this loop because the ControlTimer constructor checks that it runs there.
  loop_->PostTask(FROM_HERE, base::BindOnce([](ReportControl* self,
                                               std::vector<std::pair<int32_t, int32_t>> p) {
    self->DoInit(p);
  }, this, pairs));
}

// Repeated calls add to what is there and never drop a timer or a type. The pairs (0, 10), (1,
// 10), (0, 10) leave one 10-second timer with the types 0 and 1, since the interval is the key and
// a known type is not added twice.
void ReportControl::DoInit(const std::vector<std::pair<int32_t, int32_t>>& pairs) {
  LOG(INFO) << "ReportControl::DoInit";
  NamedAutoLock guard(lock_, __func__, __FILE__);
  for (const auto& pair : pairs) {
    int32_t type = pair.first;
    int32_t interval = pair.second;
    if (timers_.find(interval) == timers_.end())
      timers_[interval] = std::make_unique<ControlTimer>(*this, interval);
    auto& types = interval_types_[interval];
    bool present = false;
    for (int32_t t : types) present = present || t == type;
    if (!present) types.push_back(type);
  }
}

// On the loop thread the call may come from inside a DoReport, when OnInterval already holds
// reporting_; that mutex is not recursive, so it is left alone there. Other threads take it first
// and so wait for the running interval to finish. Such a caller must not hold a lock that a
// DoReport needs, or both would wait forever.
void ReportControl::UnregisterReporter(StatisticReporter* reporter) {
  auto remove = [this, reporter] {
    NamedAutoLock guard(lock_, __func__, __FILE__);
    for (auto& entry : reporters_) entry.second.erase(reporter);
  };
  if (base::MessageLoop::current() == loop_) {
    remove();
    return;
  }
  std::lock_guard<std::mutex> reporting(reporting_);
  remove();
}

void ReportControl::OnInterval(int32_t interval) {
  // Unregistering waits for this, so no reporter is called once it is gone.
  std::lock_guard<std::mutex> reporting(reporting_);
  // A copy of the work list, because a reporter may unregister during DoReport and so change the
  // set that would otherwise be iterated.
  std::vector<std::pair<StatisticReporter*, int32_t>> calls;
  {
    NamedAutoLock guard(lock_, __func__, __FILE__);
    for (int32_t type : interval_types_[interval])
      for (StatisticReporter* reporter : reporters_[type]) calls.emplace_back(reporter, type);
  }
  // Reporters hand their records back through ReportStatistic, which takes
  // the lock again, so they are called outside it. A reporter one of them
  // removed meanwhile (on this loop) is skipped.
  for (const auto& call : calls) {
    {
      NamedAutoLock guard(lock_, __func__, __FILE__);
      if (reporters_[call.second].count(call.first) == 0) continue;
    }
    call.first->DoReport(call.second);
  }
}

// The type decides whether the bytes are read as uint64_t or uint32_t values, in host byte order.
// Cases that break share the log call at the end; those that return have written their own lines,
// stored a value or have nothing to show.
void ReportControl::ReportStatistic(StatisticReporter* /*reporter*/, int32_t type, int32_t length,
                                    std::unique_ptr<uint8_t[]> data) {
  const uint8_t* bytes = data.get();
  std::ostringstream line;
  switch (type) {
    case STATISTIC_SLAVE: {
      auto v = Values<uint64_t>(bytes, length);
      line << "Slave statistic(kb): ";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) line << " ";
        // Only the last value is converted: 3, 1, 2048 prints as "3 1 16".
        line << (i + 1 == v.size() ? Kilobits(v[i]) : v[i]);
      }
      break;
    }
    case STATISTIC_L2: {
      auto v = Values<uint32_t>(bytes, length);
      line << "L2 statistic(kb): ";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) line << ", ";
        // The value widens to uint64_t in the call, so multiplying by 8 cannot wrap at 32 bits.
        line << Kilobits(v[i]);
      }
      break;
    }
    case STATISTIC_EPOLL_THROUGHPUT: {
      auto v = Values<uint64_t>(bytes, length);
      // Pads a short record with zeros, so the fixed indexes below exist whatever |length| was.
      v.resize(4, 0);
      line << "EpollLoop Throughput statistic: sent=" << Kilobits(v[0]) << "(kb) read="
           << Kilobits(v[1]) << "(kb)";
      break;
    }
    case STATISTIC_USER_COUNT: {
      auto v = Values<uint32_t>(bytes, length);
      v.resize(2, 0);
      line << "User count statistic: active=" << v[0] << " total=" << v[1];
      break;
    }
    case STATISTIC_RTT: {
      auto v = Values<uint32_t>(bytes, length);
      // Values come in pairs of host id and round-trip time, and an odd one at the end is ignored.
      // The values 7, 25000, 9, 40500 log "[2]" with host 7 and 25 ms, then "[4]" with host 9 and
      // 40 ms. The stored figures stay undivided: 25000 at index 0 and 40500 at index 1.
      for (size_t i = 0; i + 1 < v.size(); i += 2) {
        LOG(INFO) << "\t[" << i + 2 << "] RTT statistic: host_id=" << v[i]
                  << " \t rtt=" << v[i + 1] / 1000 << "(ms)";
        RecordData(type, static_cast<int32_t>(i / 2), v[i + 1]);
      }
      return;
    }
    case STATISTIC_RELAY: {
      auto v = Values<uint64_t>(bytes, length);
      v.resize(8, 0);
      // The record holds the TCP counters first (tcp_tx size, tcp_rx size,
      // tcp_tx packages, tcp_rx packages), then the indication counters; the
      // line names the indication counters first.
      line << "relay_statics: " << " snd_data_indication_cnt= " << v[4] << " send size = " << v[5]
           << " rcv_data_indication_cnt= " << v[6] << " rcv size = " << v[7]
           << " tcp_tx size= " << v[0] << " tcp_rx size= " << v[1]
           << " tcp_tx packages= " << v[2] << " tcp_rx packages= " << v[3];
      break;
    }
    case STATISTIC_RELAY_STATUS: {
      // The relay connection flag: kept for the management tables, no line.
      auto v = Values<uint32_t>(bytes, length);
      if (!v.empty()) RecordData(type, 0, v[0]);
      return;
    }
    // Accepted silently, so that this type does not reach the failing CHECK below.
    case STATISTIC_RESERVED:
      return;
    default:
      CHECK(0 && "Type Mismatch");
      return;
  }
  LOG(INFO) << line.str();
}

// Keeps just the latest value for each type and index. It is stored whether or not the SNMP
// parameter is on; the parameter only decides about the log line. It takes lock_ itself, and
// ReportStatistic calls it without holding that lock.
void ReportControl::RecordData(int32_t type, int32_t index, uint64_t value) {
  {
    NamedAutoLock guard(lock_, __func__, __FILE__);
    records_[{type, index}] = value;
  }
  if (param::test_enable_snmp_subagent().value() > 0) {
    LOG(INFO) << "SNMP " << "ReportControl::RecordData" << " type = " << type
              << (type == STATISTIC_RELAY_STATUS ? " RELAY_CONNECTION_STATUS = " : " value = ")
              << value;
  }
}

void ReportControl::StartSubSnmpAgent() {
  if (!IsSnmpSubagentEnabled()) return;
  NamedAutoLock guard(lock_, __func__, __FILE__);
  // Tested under lock_, so two simultaneous calls cannot both start a thread.
  if (snmp_thread_ != nullptr) return;
  snmp_thread_ = new base::Thread("snmp_sub_agent");
  snmp_thread_->Start();
  snmp_thread_->message_loop()->PostTask(FROM_HERE, base::BindOnce([] {}));
}

size_t ReportControl::TimerCountForTest() {
  NamedAutoLock guard(lock_, __func__, __FILE__);
  return timers_.size();
}

std::vector<int32_t> ReportControl::TypesAtIntervalForTest(int32_t interval) {
  NamedAutoLock guard(lock_, __func__, __FILE__);
  // Uses find rather than operator[], so looking does not create an empty entry for the interval.
  auto it = interval_types_.find(interval);
  return it == interval_types_.end() ? std::vector<int32_t>() : it->second;
}

bool ReportControl::IsRegisteredForTest(StatisticReporter* reporter, int32_t type) {
  NamedAutoLock guard(lock_, __func__, __FILE__);
  auto it = reporters_.find(type);
  return it != reporters_.end() && it->second.count(reporter) > 0;
}

// Gives 0 for a missing record as well as for a stored 0.
uint64_t ReportControl::RecordedValueForTest(int32_t type, int32_t index) {
  NamedAutoLock guard(lock_, __func__, __FILE__);
  auto it = records_.find({type, index});
  return it == records_.end() ? 0 : it->second;
}

}  // namespace oxa
