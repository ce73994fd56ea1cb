#include "quic/core/winsock_init.h"

namespace net {

void EnsureWinsockInit() {}

}  // namespace net
