#include "base/rand_util.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "base/trace_event.h"
#include "base/histogram_macros.h"

namespace base {
namespace {

TEST(RandUtilTest, FillsWholeBuffersWithFreshBytes) {
  // 1 MiB with a zero sentinel: an unfilled tail would show as a long zero
  // run (a 1 MiB random buffer has about 4096 zero bytes in all).
  std::vector<unsigned char> big(1 << 20, 0);
  RandBytes(big.data(), big.size());
  size_t zeros = 0, longest_zero_run = 0, run = 0;
  for (unsigned char b : big) {
    zeros += (b == 0);
    run = b == 0 ? run + 1 : 0;
    longest_zero_run = std::max(longest_zero_run, run);
  }
  EXPECT_LT(zeros, 6000u);
  EXPECT_LT(longest_zero_run, 8u);

  std::set<uint64_t> values;
  for (int i = 0; i < 64; ++i) values.insert(RandUint64());
  EXPECT_EQ(values.size(), 64u);
  EXPECT_NE(RandBytesAsString(32), RandBytesAsString(32));

  std::set<int> dice;
  for (int i = 0; i < 2000; ++i) {
    int v = RandInt(-3, 3);
    ASSERT_GE(v, -3);
    ASSERT_LE(v, 3);
    dice.insert(v);
  }
  EXPECT_EQ(dice.size(), 7u);
}

TEST(TraceEventTest, DisabledSinksDoNotEvaluateTheirArguments) {
  int evaluated = 0;
  TRACE_EVENT1("net", "QuicConnection::ProcessUdpPacket", "size", ++evaluated);
  UMA_HISTOGRAM_CUSTOM_COUNTS("Net.QuicSession.FinalTcpCwnd", ++evaluated, 1, 1000000, 50);
  EXPECT_EQ(evaluated, 0);
}

}  // namespace
}  // namespace base
