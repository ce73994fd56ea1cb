/*
 * Keeps one-shot timers in a list of differences, so only the head is compared with the clock.
 * Adding or removing an entry adjusts its successor to hold the later due times, and
 * sys_check_timeouts takes due entries off the front and calls them. The TCP timer repeats by
 * adding itself again from its own handler, and tcpip_tcp_timer_active holds it to one entry.
 */
#include "vpn/tcpip/core/timeouts.h"

#include "vpn/tcpip/core/pbuf.h"
#include "vpn/tcpip/core/stack_assert.h"
#include "vpn/tcpip/core/stack_config.h"
#include "vpn/tcpip/core/stack_state.h"
#include "vpn/tcpip/core/tcp.h"
#include "vpn/tcpip/port/sys_arch.h"

namespace net {
namespace tcpip {

void sys_timeout(uint32_t msecs, sys_timeout_handler handler, void* arg) {
  auto* t = static_cast<sys_timeo*>(mem_malloc(sizeof(sys_timeo)));
  STACK_ASSERT("sys_timeout: timeout != NULL, timeout pool is empty", t != nullptr);
  t->next = nullptr;
  t->h = handler;
  t->arg = arg;
  t->time = msecs;
  StackState& s = stack_state();
  if (s.next_timeout == nullptr) {
    s.next_timeout = t;
    return;
  }
  if (s.next_timeout->time > msecs) {
    s.next_timeout->time -= msecs;
    t->next = s.next_timeout;
    s.next_timeout = t;
    return;
  }
  // Behind every entry due at or before it: equal due times keep their order.
  for (sys_timeo* e = s.next_timeout; e; e = e->next) {
    // What remains is the delay after e. Adding 120 to the list 100, 50 leaves 20 behind the 100,
    // and the 50 is cut to 30.
    t->time -= e->time;
    if (e->next == nullptr || e->next->time > t->time) {
      if (e->next) e->next->time -= t->time;
      t->next = e->next;
      e->next = t;
      break;
    }
  }
}

void sys_untimeout(sys_timeout_handler handler, void* arg) {
  StackState& s = stack_state();
  sys_timeo* prev = nullptr;
  for (sys_timeo* t = s.next_timeout; t; prev = t, t = t->next) {
    if (t->h == handler && t->arg == arg) {
      if (prev) {
        prev->next = t->next;
      } else {
        s.next_timeout = t->next;
      }
      // The successor was counted from t, so it takes over t's delay; otherwise it would come due
      // early.
      if (t->next) t->next->time += t->time;
      mem_free(t);
      return;
    }
  }
}

void sys_check_timeouts() {
  StackState& s = stack_state();
  if (s.next_timeout == nullptr) return;
  const uint32_t now = sys_now();
  // Unsigned subtraction holds across a wrap: last 0xFFFFFFF0 and now 0x10 give 32 ms.
  uint32_t diff = now - s.timeouts_last_time;
  for (;;) {
    if (s.pbuf_free_ooseq_pending) pbuf_free_ooseq();
    sys_timeo* t = s.next_timeout;
    if (t == nullptr || t->time > diff) break;
    diff -= t->time;
    s.timeouts_last_time = now;
    s.next_timeout = t->next;
    // Copied out because t is freed before the call. By then the list is consistent, so the
    // handler can add entries, as tcpip_tcp_timer does.
    sys_timeout_handler h = t->h;
    void* arg = t->arg;
    mem_free(t);
    if (h) h(arg);
  }
}

void sys_restart_timeouts() { stack_state().timeouts_last_time = sys_now(); }

void tcpip_tcp_timer(void*) {
  tcp_tmr();
  StackState& s = stack_state();
  if (s.tcp_active_pcbs || s.tcp_tw_pcbs) {
    sys_timeout(kTcpTimerIntervalMs, tcpip_tcp_timer, nullptr);
  } else {
    s.tcpip_tcp_timer_active = false;
  }
}

void tcp_timer_needed() {
  StackState& s = stack_state();
  if (!s.tcpip_tcp_timer_active && (s.tcp_active_pcbs || s.tcp_tw_pcbs)) {
    s.tcpip_tcp_timer_active = true;
    sys_timeout(kTcpTimerIntervalMs, tcpip_tcp_timer, nullptr);
  }
}

}  // namespace tcpip
}  // namespace net
