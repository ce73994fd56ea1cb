// Counts of the tasks that carry a VPN packet's work from one thread to
// another, for the "vpn handoffs" line at StopVpn: the TUN reader to the
// tunnel loop ("stack thread"), the tunnel loop to "io_thread", the
// connection poller and "io_thread" back to the tunnel loop (a connection's
// callbacks), and the tunnel loop to the TUN writer. Divided by the packets
// each way they tell how many hops a packet costs.
#ifndef VPN_VPN_HANDOFFS_H_
#define VPN_VPN_HANDOFFS_H_

#include <atomic>
#include <cstdint>
#include <string>

namespace net {

struct VpnHandoffs {
  std::atomic<uint64_t> reader_to_stack{0};
  std::atomic<uint64_t> stack_to_io{0};
  std::atomic<uint64_t> poller_to_stack{0};
  std::atomic<uint64_t> io_to_stack{0};
  std::atomic<uint64_t> stack_to_writer{0};
};

// The process's counters (never destroyed).
VpnHandoffs& GetVpnHandoffs();
void ResetVpnHandoffs();
// One connection callback handed to the tunnel loop: from "io_thread" when
// it runs there, from the poller otherwise.
void CountCallbackHandoff();
// "vpn handoffs: reader->stack=<a> stack->io=<b> poller->stack=<c>
// io->stack=<d> stack->writer=<e> packets in=<f> out=<g>"
std::string VpnHandoffsLine(uint64_t packets_in, uint64_t packets_out);

}  // namespace net

#endif  // VPN_VPN_HANDOFFS_H_
