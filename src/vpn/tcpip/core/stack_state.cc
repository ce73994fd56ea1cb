#include "vpn/tcpip/core/stack_state.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace net {
namespace tcpip {

namespace {

// Never destroyed: the tunnel loop may still run while the process exits.
StackState* g_state = new StackState;
stack_debug_sink g_sink = nullptr;

}  // namespace

StackState& stack_state() { return *g_state; }

void stack_fail_allocs_for_testing(int count) { g_state->fail_allocs = count; }

void* mem_malloc(size_t size) {
  if (g_state->fail_allocs > 0) {
    --g_state->fail_allocs;
    return nullptr;
  }
  void* p = std::malloc(size);
  if (p) ++g_state->live_allocs;
  return p;
}

void mem_free(void* p) {
  if (!p) return;
  --g_state->live_allocs;
  std::free(p);
}

void stack_set_debug_sink(stack_debug_sink sink) { g_sink = sink; }

bool stack_debug_on() { return g_sink != nullptr; }

void stack_debug(const char* format, ...) {
  if (!g_sink) return;
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  g_sink(line);
}

void stack_count_cap(uint64_t* counter, const char* what) {
  ++*counter;
  ++g_state->stats.cap_drops;
  if (*counter % 1000 == 1) {
    stack_debug("%s cap reached, count=%llu", what, static_cast<unsigned long long>(*counter));
  }
}

// stack_reset_for_testing lives in init.cc, which knows every module.

}  // namespace tcpip
}  // namespace net
