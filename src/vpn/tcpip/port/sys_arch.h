// The port file: the stack's clock and the two functions the glue reads.
#ifndef VPN_TCPIP_PORT_SYS_ARCH_H_
#define VPN_TCPIP_PORT_SYS_ARCH_H_

#include <cstdint>

namespace net {
namespace tcpip {

struct tcp_pcb;

// Milliseconds of the monotonic clock, cut to 32 bits: only differences of
// two readings are used, so the wrap is harmless and a step of the wall
// clock cannot reach the stack.
uint32_t sys_now();
// Microseconds of the same clock (the ISN's 4 us generator).
uint64_t sys_now_us();
// Test-only: the clock in microseconds comes from |now_us| (null: the
// monotonic clock again).
using sys_clock_fn = uint64_t (*)();
void sys_set_clock_for_testing(sys_clock_fn now_us);

// Asserts that |pcb| is listening (there is no backlog to update).
void tcp_accepted(tcp_pcb* pcb);
// The free bytes of the connection's send buffer.
uint32_t tcp_sndbuf(const tcp_pcb* pcb);

}  // namespace tcpip
}  // namespace net

#endif  // VPN_TCPIP_PORT_SYS_ARCH_H_
