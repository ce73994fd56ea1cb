/*
 * Derives the stack's microsecond and millisecond clocks from one reading, so a clock set for
 * testing drives both.
 */
#include "vpn/tcpip/port/sys_arch.h"

#include "base/time.h"
#include "vpn/tcpip/core/stack_assert.h"
#include "vpn/tcpip/core/tcp.h"

namespace net {
namespace tcpip {

namespace {
sys_clock_fn g_clock = nullptr;
}  // namespace

uint64_t sys_now_us() {
  if (g_clock) return g_clock();
  return static_cast<uint64_t>(base::TimeTicks::Now().ToInternalValue());
}

// The cast keeps the low 32 bits: 4,294,967,301 ms comes back as 5.
uint32_t sys_now() { return static_cast<uint32_t>(sys_now_us() / 1000); }

void sys_set_clock_for_testing(sys_clock_fn now_us) { g_clock = now_us; }

void tcp_accepted(tcp_pcb* pcb) {
  STACK_ASSERT("pcb->state == LISTEN (called for wrong pcb?)", pcb->state == LISTEN);
}

uint32_t tcp_sndbuf(const tcp_pcb* pcb) { return pcb->snd_buf; }

}  // namespace tcpip
}  // namespace net
