// A fresh user-space stack per fuzz input: fixed clock and ISN secret, the
// listener, one established connection and UDP blocks, and an output check
// that every packet the stack writes parses with valid checksums.
#ifndef TESTS_FUZZ_STACK_FUZZ_SUPPORT_H_
#define TESTS_FUZZ_STACK_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vpn/tcpip/core/tcp.h"
#include "vpn/tcpip_packet.h"

namespace stack_fuzz {

constexpr uint32_t kDevice = (10u << 24) | (8u << 16) | (1u << 8) | 6u;  // 10.8.1.6
constexpr uint32_t kServer = (203u << 24) | (113u << 8) | 5u;            // 203.0.113.5
constexpr uint16_t kDevicePort = 40000;

struct Fixture {
  // The established connection (null once the stack has freed it).
  net::tcpip::tcp_pcb* pcb = nullptr;
  uint32_t peer_next = 0;   // the device's next sequence number
  uint32_t stack_next = 0;  // the stack's next sequence number (from its SYN-ACK)
  size_t packets_out = 0;
};

// Resets the stack and sets everything up; the previous fixture is gone.
Fixture& Fresh();
// One IPv4 packet into the stack.
void Input(const tcpip_test::Bytes& packet);
void Input(const uint8_t* data, size_t size);
// 250 ms of the injected clock and the module's tick.
void Tick();
// The stack's invariants; aborts with a message when one is broken.
void CheckInvariants();
// Frees everything; aborts when an allocation is left.
void Finish();

}  // namespace stack_fuzz

#endif  // TESTS_FUZZ_STACK_FUZZ_SUPPORT_H_
