// The socket log lines: "<Level>: socketLog fd=<fd> <Class::method>, <text>".
// Errors are always written; information lines only while socket/InfoLog is
// non-zero, debug lines only while socket/DebugLog is non-zero.
#ifndef TRANSPORT_SOCKET_LOG_H_
#define TRANSPORT_SOCKET_LOG_H_

#include "base/logging.h"

namespace net {

bool SocketInfoLogOn();
bool SocketDebugLogOn();

}  // namespace net

#define SOCKET_LOG_ERROR(fd, method) \
  LOG(ERROR) << "Error: socketLog fd=" << (fd) << " " << (method) << ", "
#define SOCKET_LOG_INFO(fd, method) \
  LOG_IF(INFO, ::net::SocketInfoLogOn()) << "Info: socketLog fd=" << (fd) << " " << (method) << ", "
#define SOCKET_LOG_DEBUG(fd, method) \
  LOG_IF(INFO, ::net::SocketDebugLogOn()) << "Debug: socketLog fd=" << (fd) << " " << (method) << ", "

#endif  // TRANSPORT_SOCKET_LOG_H_
