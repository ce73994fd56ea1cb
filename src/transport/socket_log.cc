/*
 * Reads the two log switches afresh on each call; non-zero means on.
 */
#include "transport/socket_log.h"

#include "engine/registered_parameters.h"

namespace net {

bool SocketInfoLogOn() { return oxa::param::socket_InfoLog().value() != 0; }
bool SocketDebugLogOn() { return oxa::param::socket_DebugLog().value() != 0; }

}  // namespace net
