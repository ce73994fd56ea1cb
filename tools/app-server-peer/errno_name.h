// The name of an error number for app-server-peer's lines ("ENOSYS").
#ifndef APP_SERVER_PEER_ERRNO_NAME_H_
#define APP_SERVER_PEER_ERRNO_NAME_H_

#include <cstring>
#include <string>

namespace app_server_peer {

inline std::string ErrnoName(int error) {
  const char* name = strerrorname_np(error);
  return name != nullptr ? name : "errno " + std::to_string(error);
}

}  // namespace app_server_peer

#endif  // APP_SERVER_PEER_ERRNO_NAME_H_
