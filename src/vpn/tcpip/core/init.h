// The stack's initialisation.
#ifndef VPN_TCPIP_CORE_INIT_H_
#define VPN_TCPIP_CORE_INIT_H_

namespace net {
namespace tcpip {

// Adds the loopback interface, marks it up, bases the timeout list on the
// present time and draws the ISN secret. Once; a second call does nothing.
void stack_init();

}  // namespace tcpip
}  // namespace net

#endif  // VPN_TCPIP_CORE_INIT_H_
