// The stack's assertions: its own invariants and misuse by our code. No
// packet, however malformed, may reach one.
#ifndef VPN_TCPIP_CORE_STACK_ASSERT_H_
#define VPN_TCPIP_CORE_STACK_ASSERT_H_

namespace net {
namespace tcpip {

// Prints "Assertion "<text>" failed at line <line> in <file>", flushes every
// stream and aborts.
[[noreturn]] void stack_assert_failed(const char* text, int line, const char* file);

// The path relative to src/ ("vpn/tcpip/core/pbuf.cc").
const char* stack_source_path(const char* file);

}  // namespace tcpip
}  // namespace net

#define STACK_ASSERT(text, condition)                                                   \
  do {                                                                                  \
    if (!(condition))                                                                   \
      ::net::tcpip::stack_assert_failed(text, __LINE__,                                 \
                                        ::net::tcpip::stack_source_path(__FILE__));     \
  } while (0)

#endif  // VPN_TCPIP_CORE_STACK_ASSERT_H_
