// Result codes of the stack's functions (signed 8-bit).
#ifndef VPN_TCPIP_CORE_ERR_H_
#define VPN_TCPIP_CORE_ERR_H_

#include <cstdint>

namespace net {
namespace tcpip {

using err_t = int8_t;

constexpr err_t ERR_OK = 0;
constexpr err_t ERR_MEM = -1;    // out of memory
constexpr err_t ERR_BUF = -2;    // buffer error
constexpr err_t ERR_RTE = -4;    // no route
constexpr err_t ERR_VAL = -6;    // illegal value
constexpr err_t ERR_USE = -8;    // address in use
constexpr err_t ERR_ABRT = -10;  // connection aborted
constexpr err_t ERR_RST = -11;   // connection reset
constexpr err_t ERR_CLSD = -12;  // connection closed
constexpr err_t ERR_CONN = -13;  // not connected
constexpr err_t ERR_ARG = -14;   // illegal argument

}  // namespace tcpip
}  // namespace net

#endif  // VPN_TCPIP_CORE_ERR_H_
