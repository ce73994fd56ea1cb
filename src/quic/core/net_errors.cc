/*
 * Turns an error code into its text by expanding the shared error list inside a switch, one case
 * per entry, so the names stay in step with the enum.
 */
#include "quic/core/net_errors.h"

#include "base/logging.h"

namespace net {

std::string NetErrorToShortString(int error) {
  if (error == OK) return "OK";
  const char* name = nullptr;
  switch (error) {
#define NET_ERROR(label, value) \
  case value:                   \
    name = #label;              \
    break;
#include "quic/core/net_error_list.h"
#undef NET_ERROR
    default:
      LOG(ERROR) << "Unknown network error code: " << error;
      name = "<unknown>";
  }
  return std::string("ERR_") + name;
}

std::string NetErrorToString(int error) { return "net::" + NetErrorToShortString(error); }

}  // namespace net
