// Select over Tolm sockets: TolmSocketSelectHelper turns one select request
// into a first readiness check, a registration on every watched socket, a
// wait, the unregistration and the final count (SocketMulitPollerHelper).
// Each socket manager owns one; sockets are found in the agent's table, so
// sockets of other managers are watched as well.
#ifndef APPSOCKET_TOLM_SOCKET_SELECT_HELPER_H_
#define APPSOCKET_TOLM_SOCKET_SELECT_HELPER_H_

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "appsocket/tolm_base_socket_if.h"
#include "transport/tolm_socket_manager_if.h"

namespace net {

class TolmSocketAgent;

class SocketMulitPollerHelper {
 public:
  // Descriptor to its request bits and the socket's poller status.
  using WatchMap = std::map<int, int>;

  // Sockets are looked up in |agent|'s table; null means the process-wide
  // agent.
  explicit SocketMulitPollerHelper(TolmSocketAgent* agent = nullptr);
  std::shared_ptr<TolmBaseSocketIf> Lookup(int fd) const;

  // The ready count. A watched descriptor closed during the wait lands in
  // |error_out| and ends the wait; so does |except_in|'s unknown one.
  int doMultiPoll(const std::set<int>& read_in, std::set<int>* read_out,
                  const std::set<int>& write_in, std::set<int>* write_out,
                  const std::set<int>& except_in, std::set<int>* error_out, WatchMap* watch,
                  base::MessageLoop* loop, int timeout_ms);

 private:
  struct Watched {
    int fd;
    std::shared_ptr<TolmBaseSocketIf> socket;
  };
  int Count(const std::set<int>& read_in, std::set<int>* read_out, const std::set<int>& write_in,
            std::set<int>* write_out, const WatchMap& watch);
  // Registers |poller| with the watched sockets; true when one was ready.
  bool SetMultiSocketPoller(SockePollerSyncObject* poller, WatchMap* watch,
                            const std::set<int>& except_in, std::set<int>* error_out,
                            std::vector<Watched>* registered);

  TolmSocketAgent* const agent_;
};

class TolmSocketSelectHelper {
 public:
  // The descriptors are |agent|'s; null means the process-wide agent.
  explicit TolmSocketSelectHelper(TolmSocketAgent* agent = nullptr) : poller_(agent) {}

  // The sum of the sizes of the request's given sets; -1 with EBADF when a
  // watched descriptor was closed and there is no except set to report it.
  int DoSelect(TolmSelectRequest* request);

 private:
  SocketMulitPollerHelper poller_;
};

}  // namespace net

#endif  // APPSOCKET_TOLM_SOCKET_SELECT_HELPER_H_
