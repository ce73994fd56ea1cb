// The stack's timeout list, run only from the module's tick: entries sorted
// by due time, each delay counted from the entry before it.
#ifndef VPN_TCPIP_CORE_TIMEOUTS_H_
#define VPN_TCPIP_CORE_TIMEOUTS_H_

#include <cstdint>

namespace net {
namespace tcpip {

using sys_timeout_handler = void (*)(void* arg);

struct sys_timeo {
  sys_timeo* next;
  uint32_t time;  // ms after the entry before it (the head: after the last check)
  sys_timeout_handler h;
  void* arg;
};

void sys_timeout(uint32_t msecs, sys_timeout_handler handler, void* arg);
void sys_untimeout(sys_timeout_handler handler, void* arg);
// Runs every entry that has fallen due since the last check, in order.
void sys_check_timeouts();
// Re-bases the list on the present time.
void sys_restart_timeouts();
// The TCP timer's handler: tcp_tmr, then again in 250 ms while connections
// exist.
void tcpip_tcp_timer(void* arg);

}  // namespace tcpip
}  // namespace net

#endif  // VPN_TCPIP_CORE_TIMEOUTS_H_
