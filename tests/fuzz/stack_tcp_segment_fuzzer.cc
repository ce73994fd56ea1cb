// A sequence of segments against one established connection. Each record:
//   flags(1) seq_offset(2, signed) ack_offset(2, signed) window(2)
//   option_length(1) options... data_length(2) data... action(1)
// Offsets count from the connection's current values (the device's next
// sequence number, the stack's next); the action's low two bits tick the
// clock 0 to 3 times, bit 2 has the application write 1,000 bytes, bit 3
// has it close, bit 4 moves the device's sequence number past the data.
// After each record the stack's invariants must hold.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "stack_fuzz_support.h"
#include "vpn/tcpip/core/stack_state.h"

namespace {

using namespace net::tcpip;

bool Alive(tcp_pcb* pcb) {
  for (tcp_pcb* p = stack_state().tcp_active_pcbs; p; p = p->next)
    if (p == pcb) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  stack_fuzz::Fixture& f = stack_fuzz::Fresh();
  size_t at = 0;
  auto take = [&](size_t n) -> const uint8_t* {
    if (at + n > size) return nullptr;
    const uint8_t* p = data + at;
    at += n;
    return p;
  };
  static const uint8_t kWrite[1000] = {};
  for (int records = 0; records < 64; ++records) {
    const uint8_t* h = take(8);
    if (!h) break;
    const uint8_t flags = h[0] & 0x3F;
    const int16_t seq_off = static_cast<int16_t>(h[1] << 8 | h[2]);
    const int16_t ack_off = static_cast<int16_t>(h[3] << 8 | h[4]);
    const uint16_t window = static_cast<uint16_t>(h[5] << 8 | h[6]);
    const size_t optlen = h[7] % 41;
    const uint8_t* opts = take(optlen);
    if (!opts) break;
    const uint8_t* dl = take(2);
    if (!dl) break;
    size_t datalen = static_cast<size_t>(dl[0] << 8 | dl[1]) % 1461;
    if (datalen > size - at) datalen = size - at;
    const uint8_t* payload = take(datalen);
    const uint8_t* action = take(1);
    const uint8_t act = action ? *action : 0;

    tcp_pcb* pcb = f.pcb && Alive(f.pcb) ? f.pcb : nullptr;
    const uint32_t stack_next = pcb ? pcb->snd_nxt : f.stack_next;
    stack_fuzz::Input(tcpip_test::BuildTcp(
        {.src = stack_fuzz::kDevice, .dst = stack_fuzz::kServer, .sport = stack_fuzz::kDevicePort,
         .dport = 443, .seq = f.peer_next + static_cast<uint32_t>(seq_off),
         .ack = stack_next + static_cast<uint32_t>(ack_off), .flags = flags, .window = window,
         .options = tcpip_test::Bytes(opts, opts + optlen),
         .payload = tcpip_test::Bytes(payload, payload + datalen)}));
    if (act & 0x10) f.peer_next += static_cast<uint32_t>(datalen);
    stack_fuzz::CheckInvariants();

    pcb = f.pcb && Alive(f.pcb) ? f.pcb : nullptr;
    if (pcb && (act & 0x04)) {
      if (tcp_write(pcb, kWrite, sizeof(kWrite), TCP_WRITE_FLAG_COPY) == ERR_OK) tcp_output(pcb);
    }
    if (pcb && (act & 0x08)) {
      tcp_arg(pcb, nullptr);
      tcp_recv(pcb, nullptr);
      tcp_err(pcb, nullptr);
      if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
      f.pcb = nullptr;
    }
    for (int t = 0; t < (act & 3); ++t) stack_fuzz::Tick();
    stack_fuzz::CheckInvariants();
  }
  stack_fuzz::Finish();
  return 0;
}
