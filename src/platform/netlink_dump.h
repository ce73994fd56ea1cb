// One rtnetlink dump: a request of one message type and family, every
// answer message handed to a callback. Shared by the default-route reader
// and the route, address and link tables.
#ifndef PLATFORM_NETLINK_DUMP_H_
#define PLATFORM_NETLINK_DUMP_H_

#include <cstdint>
#include <functional>

struct nlmsghdr;

namespace platform {

// False (with the failing step's errno in |*error|) on a socket error or an
// error answer; messages seen before the failure were handed on.
bool NetlinkDump(uint16_t type, unsigned char family,
                 const std::function<void(nlmsghdr*)>& on_message, int* error);

}  // namespace platform

#endif  // PLATFORM_NETLINK_DUMP_H_
