// Network error codes: 0 for success, negative values for failures. They
// reach the connection's write-error log through the packet writer.
#ifndef NET_BASE_NET_ERRORS_H_
#define NET_BASE_NET_ERRORS_H_

#include <string>

namespace net {

enum Error {
  OK = 0,
#define NET_ERROR(label, value) ERR_##label = value,
#include "quic/core/net_error_list.h"
#undef NET_ERROR
};

// "OK" for 0, else "ERR_" and the name; a code not in the list gives
// "ERR_<unknown>" and an error log.
std::string NetErrorToShortString(int error);
// "net::" + NetErrorToShortString(error).
std::string NetErrorToString(int error);

}  // namespace net

#endif  // NET_BASE_NET_ERRORS_H_
