// The socket agent's entries of the engine's table of tolm_* calls. Entries
// the agent does not implement yet stay empty and keep failing with ENOSYS.
#ifndef APPSOCKET_TOLM_SOCKET_AGENT_CALLS_H_
#define APPSOCKET_TOLM_SOCKET_AGENT_CALLS_H_

namespace net {

// Installs the agent's table unless another one is registered already;
// true when it installed it. Call before the threads that use the calls
// start.
bool RegisterTolmSocketAgentCalls();

}  // namespace net

#endif  // APPSOCKET_TOLM_SOCKET_AGENT_CALLS_H_
