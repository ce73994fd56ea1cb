/*
 * Keeps one process-wide set of relaxed counters that threads bump as they hand work over, and
 * formats them as one log line.
 */
#include "vpn/vpn_handoffs.h"

#include "base/message_loop.h"
#include "engine/module_thread_manager.h"

namespace net {

VpnHandoffs& GetVpnHandoffs() {
  // Never deleted, so a thread still counting while the process exits finds it valid.
  static VpnHandoffs* counters = new VpnHandoffs;
  return *counters;
}

void ResetVpnHandoffs() {
  VpnHandoffs& c = GetVpnHandoffs();
  // Each counter is cleared by itself, so a count landing meanwhile may survive or vanish.
  for (std::atomic<uint64_t>* n : {&c.reader_to_stack, &c.stack_to_io, &c.poller_to_stack,
                                   &c.io_to_stack, &c.stack_to_writer}) {
    n->store(0, std::memory_order_relaxed);
  }
}

void CountCallbackHandoff() {
  base::MessageLoop* io = oxa::GetModuleLoop(oxa::MODULE_IO);
  // With no I/O loop registered, the callback counts as the poller's.
  VpnHandoffs& c = GetVpnHandoffs();
  (io != nullptr && base::MessageLoop::current() == io ? c.io_to_stack : c.poller_to_stack)
      .fetch_add(1, std::memory_order_relaxed);
}

std::string VpnHandoffsLine(uint64_t packets_in, uint64_t packets_out) {
  const VpnHandoffs& c = GetVpnHandoffs();
  auto n = [](const std::atomic<uint64_t>& v) {
    return std::to_string(v.load(std::memory_order_relaxed));
  };
  return "vpn handoffs: reader->stack=" + n(c.reader_to_stack) + " stack->io=" + n(c.stack_to_io) +
         " poller->stack=" + n(c.poller_to_stack) + " io->stack=" + n(c.io_to_stack) +
         " stack->writer=" + n(c.stack_to_writer) + " packets in=" + std::to_string(packets_in) +
         " out=" + std::to_string(packets_out);
}

}  // namespace net
