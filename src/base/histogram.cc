/*
 * Keeps named histograms in one process-wide registry and sorts samples into exponential buckets.
 * The bucket bounds are fixed in the constructor and not changed afterwards, so a sample finds its
 * bucket without a lock; only the counts and the sum are guarded by the histogram's own mutex. The
 * registry has a separate mutex, held just for lookup and creation.
 */
#include "base/histogram.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "base/logging.h"

namespace base {

namespace {

struct Registry {
  std::mutex lock;
  std::map<std::string, Histogram*> histograms;
};

// Never destroyed: threads may record while the process exits.
Registry& GetRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

// The lock spans both the lookup and the insertion, so two threads asking for the same new name
// get one object.
Histogram* Histogram::FactoryGet(const std::string& name, Sample minimum,
                                 Sample maximum, size_t bucket_count) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> hold(registry.lock);
  auto it = registry.histograms.find(name);
  if (it != registry.histograms.end()) return it->second;
  Histogram* histogram = new Histogram(name, minimum, maximum, bucket_count);
  registry.histograms.emplace(name, histogram);
  return histogram;
}

Histogram* Histogram::Find(const std::string& name) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> hold(registry.lock);
  auto it = registry.histograms.find(name);
  return it == registry.histograms.end() ? nullptr : it->second;
}

Histogram::Histogram(const std::string& name, Sample minimum, Sample maximum,
                     size_t bucket_count)
    : name_(name), minimum_(std::max<Sample>(1, minimum)), maximum_(maximum) {
  // Three is the least that works: underflow, one regular bucket and the one starting at maximum.
  CHECK(bucket_count >= 3 && maximum_ > minimum_)
      << "histogram " << name << " has no room for its buckets";
  // ranges_[0] = 0 (underflow), ranges_[1] = minimum, then exponential steps
  // so that the last regular bucket starts at maximum; ranges_[n] is the top.
  ranges_.assign(bucket_count + 1, 0);
  ranges_[1] = minimum_;
  ranges_[bucket_count - 1] = maximum_;
  ranges_[bucket_count] = std::numeric_limits<Sample>::max();
  const double log_max = std::log(static_cast<double>(maximum_));
  // Spreads the remaining log distance evenly over the bounds still to set. With minimum 1,
  // maximum 1000 and 5 buckets the bounds become 0, 1, 10, 100, 1000 and the top.
  for (size_t i = 2; i < bucket_count - 1; ++i) {
    const double log_current = std::log(static_cast<double>(ranges_[i - 1]));
    const double step = (log_max - log_current) / static_cast<double>(bucket_count - i);
    Sample next = static_cast<Sample>(std::lround(std::exp(log_current + step)));
    // Small steps can round back to the previous bound, and the +1 then keeps this one above it.
    ranges_[i] = std::max(next, ranges_[i - 1] + 1);
  }
  counts_.assign(bucket_count, 0);
}

size_t Histogram::BucketIndex(Sample value) const {
  // The last range not above the value.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end() - 1, value);
  if (it == ranges_.begin()) return 0;
  return static_cast<size_t>(it - ranges_.begin()) - 1;
}

void Histogram::Add(Sample value) {
  const size_t index = BucketIndex(value);
  std::lock_guard<std::mutex> hold(lock_);
  ++counts_[index];
  sum_ += value;
}

std::vector<int64_t> Histogram::Counts() const {
  std::lock_guard<std::mutex> hold(lock_);
  return counts_;
}

int64_t Histogram::TotalCount() const {
  std::lock_guard<std::mutex> hold(lock_);
  int64_t total = 0;
  for (int64_t count : counts_) total += count;
  return total;
}

Histogram::Sample Histogram::Sum() const {
  std::lock_guard<std::mutex> hold(lock_);
  return sum_;
}

}  // namespace base
