// A minimal process-wide histogram sink: named count histograms with
// exponential buckets, recorded from any thread and readable by tests. The
// UMA_HISTOGRAM_* macros of histogram_macros.h stay no-ops; code whose
// figures are wanted records here directly.
#ifndef BASE_HISTOGRAM_H_
#define BASE_HISTOGRAM_H_

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace base {

class Histogram {
 public:
  using Sample = int64_t;

  // The histogram of this name, created on first use with buckets that grow
  // exponentially from |minimum| to |maximum|. Bucket 0 holds samples below
  // |minimum| and the last bucket those at or above |maximum|. Later calls
  // with the same name return the first histogram whatever their layout.
  // Histograms live until the process ends.
  static Histogram* FactoryGet(const std::string& name, Sample minimum,
                               Sample maximum, size_t bucket_count);
  // The histogram of this name, or null when nothing created it yet.
  static Histogram* Find(const std::string& name);

  void Add(Sample value);

  const std::string& name() const { return name_; }
  Sample minimum() const { return minimum_; }
  Sample maximum() const { return maximum_; }
  size_t bucket_count() const { return ranges_.size() - 1; }
  // Lower bound of bucket |i|; ranges_[bucket_count()] is the open top.
  Sample BucketMin(size_t i) const { return ranges_[i]; }
  size_t BucketIndex(Sample value) const;

  // Copies taken under the lock, so readers never see a torn update.
  std::vector<int64_t> Counts() const;
  int64_t TotalCount() const;
  Sample Sum() const;

 private:
  Histogram(const std::string& name, Sample minimum, Sample maximum,
            size_t bucket_count);

  const std::string name_;
  const Sample minimum_;
  const Sample maximum_;
  std::vector<Sample> ranges_;
  mutable std::mutex lock_;
  std::vector<int64_t> counts_;
  Sample sum_ = 0;
};

}  // namespace base

#endif  // BASE_HISTOGRAM_H_
