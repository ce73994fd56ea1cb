// Datagrams against several UDP blocks sharing one address and port. Each
// record: a source-port choice, a corruption mode and a payload length,
// then the payload.
#include <cstddef>
#include <cstdint>

#include "stack_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  stack_fuzz::Fresh();
  size_t at = 0;
  while (at + 4 <= size) {
    const uint8_t port_choice = data[at];
    const uint8_t mode = data[at + 1];
    size_t len = static_cast<size_t>(data[at + 2] << 8 | data[at + 3]) % 2048;
    at += 4;
    if (len > size - at) len = size - at;
    tcpip_test::Bytes payload(data + at, data + at + len);
    at += len;
    tcpip_test::Bytes packet = tcpip_test::BuildUdp(
        {.src = stack_fuzz::kDevice, .dst = (198u << 24) | (51u << 16) | (100u << 8) | 7u,
         .sport = static_cast<uint16_t>(5000 + port_choice % 5), .dport = 53,
         .payload = payload, .zero_checksum = (mode & 3) == 1, .bad_checksum = (mode & 3) == 2});
    if ((mode & 0x0C) == 0x04 && packet.size() >= 26) {
      packet[24] = mode;  // a wrong UDP length field
      packet[25] = port_choice;
    }
    if ((mode & 0x30) == 0x10) packet.resize(packet.size() / 2);  // cut short
    stack_fuzz::Input(packet);
  }
  stack_fuzz::CheckInvariants();
  stack_fuzz::Finish();
  return 0;
}
