// Histograms. This engine reports none: the macros type-check their
// arguments and compile to nothing.
#ifndef BASE_HISTOGRAM_MACROS_H_
#define BASE_HISTOGRAM_MACROS_H_

#include "base/trace_event.h"

// The macros here hand their whole argument list to the one discard macro from trace_event.h, so a
// change to how samples are discarded belongs there. Nothing is registered with base::Histogram,
// and Histogram::Find returns null for a name used only through these macros.
#define UMA_HISTOGRAM_BOOLEAN(name, sample) BASE_TRACE_DISCARD_(name, sample)
#define UMA_HISTOGRAM_ENUMERATION(name, sample, boundary) \
  BASE_TRACE_DISCARD_(name, sample, boundary)
#define UMA_HISTOGRAM_COUNTS(name, sample) BASE_TRACE_DISCARD_(name, sample)
#define UMA_HISTOGRAM_COUNTS_100(name, sample) BASE_TRACE_DISCARD_(name, sample)
#define UMA_HISTOGRAM_COUNTS_1000(name, sample) BASE_TRACE_DISCARD_(name, sample)
#define UMA_HISTOGRAM_COUNTS_10000(name, sample) BASE_TRACE_DISCARD_(name, sample)
// The layout arguments are required and forwarded like the rest, although no buckets are built
// from them.
#define UMA_HISTOGRAM_CUSTOM_COUNTS(name, sample, min, max, bucket_count) \
  BASE_TRACE_DISCARD_(name, sample, min, max, bucket_count)
#define UMA_HISTOGRAM_TIMES(name, sample) BASE_TRACE_DISCARD_(name, sample)
#define UMA_HISTOGRAM_CUSTOM_TIMES(name, sample, min, max, bucket_count) \
  BASE_TRACE_DISCARD_(name, sample, min, max, bucket_count)
#define UMA_HISTOGRAM_PERCENTAGE(name, sample) BASE_TRACE_DISCARD_(name, sample)
#define UMA_HISTOGRAM_SPARSE_SLOWLY(name, sample) BASE_TRACE_DISCARD_(name, sample)

#endif  // BASE_HISTOGRAM_MACROS_H_
