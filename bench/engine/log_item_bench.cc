// What components pay for diagnostics on their hot paths: a channel that is
// off, a parameter read, and a line that is written.
#include <benchmark/benchmark.h>

#include "engine/log_file.h"
#include "engine/log_item.h"
#include "engine/registered_parameters.h"

namespace {

void BM_OffChannel(benchmark::State& state) {
  oxa::LogItem& channel = oxa::channel::socket_TRX();
  int fd = 3;
  for (auto _ : state) {
    LOGITEM_PRINTF(channel, "fd=%d bytes=%d", fd, 1200);
    benchmark::DoNotOptimize(fd);
  }
}
BENCHMARK(BM_OffChannel);

void BM_ParameterRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(IsBufferTcpEnabled());
}
BENCHMARK(BM_ParameterRead);

// Formatting plus the write into the log file (in the working directory).
void BM_WrittenLine(benchmark::State& state) {
  oxa::InitEngineLogging("bench-debug.log");
  oxa::LogItem channel(4, "bench", "written", 1);
  for (auto _ : state) channel.Printf(__FILE__, __LINE__, "fd=%d bytes=%d", 3, 1200);
}
BENCHMARK(BM_WrittenLine);

}  // namespace
