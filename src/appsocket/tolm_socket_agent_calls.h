// The socket agent's entries of the engine's table of tolm_* calls: all 32,
// each checking its arguments before it reaches the agent.
#ifndef APPSOCKET_TOLM_SOCKET_AGENT_CALLS_H_
#define APPSOCKET_TOLM_SOCKET_AGENT_CALLS_H_

#include "engine/util/tolm_socket_calls.h"

namespace net {

// The table with every entry set.
oxa::TolmSocketCalls TolmSocketAgentCalls();

// Installs the agent's table unless another one is registered already;
// true when it installed it. Call before the threads that use the calls
// start.
bool RegisterTolmSocketAgentCalls();

}  // namespace net

#endif  // APPSOCKET_TOLM_SOCKET_AGENT_CALLS_H_
