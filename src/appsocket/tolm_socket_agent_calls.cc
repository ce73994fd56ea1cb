#include "appsocket/tolm_socket_agent_calls.h"

#include "appsocket/tolm_socket_agent.h"
#include "engine/util/tolm_socket_calls.h"

namespace net {

namespace {

int AgentSocket(int domain, int type, int protocol) {
  return TolmSocketAgent::GetInstance()->Socket(domain, type, protocol);
}

int AgentClose(int fd) { return TolmSocketAgent::GetInstance()->Close(fd); }

}  // namespace

bool RegisterTolmSocketAgentCalls() {
  oxa::TolmSocketCalls calls{};
  calls.socket = &AgentSocket;
  calls.close = &AgentClose;
  return oxa::RegisterTolmSocketCallsIfUnset(calls);
}

}  // namespace net
