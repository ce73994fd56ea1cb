/*
 * Implements a select over sockets that live as objects in the agent's table. DoSelect copies the
 * request's sets, builds a map from each known descriptor to its watch bits and current readiness,
 * passes the map to doMultiPoll and writes the results back into the request. doMultiPoll first
 * counts what is ready already; if that is nothing and waiting is allowed, it registers a poller
 * with the sockets and sleeps until one signals, one is closed or the deadline passes. The map is
 * the shared state: its watch bits stay fixed while its readiness bits are refreshed.
 */
#include "appsocket/tolm_socket_select_helper.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "appsocket/socket_poller.h"
#include "appsocket/tolm_socket_agent.h"
#include "engine/log_item.h"
#include "engine/registered_parameters.h"

namespace net {

namespace {

oxa::LogItem& Channel() { return oxa::channel::socket_multiPoller(); }

std::string DumpSet(const std::set<int>* set) {
  if (!set) return "null";
  char text[1024];
  size_t used = static_cast<size_t>(std::snprintf(text, sizeof(text), "totalSize:%zu (", set->size()));
  for (int fd : *set) {
    // Sixteen bytes hold the longest descriptor entry, ten digits plus " , " and the terminator,
    // so a long set ends in "..." and not in half a number.
    if (sizeof(text) - used < 16) {
      used += static_cast<size_t>(std::snprintf(text + used, sizeof(text) - used, "..."));
      break;
    }
    used += static_cast<size_t>(std::snprintf(text + used, sizeof(text) - used, "%d , ", fd));
  }
  std::snprintf(text + used, sizeof(text) - used, ")");
  return text;
}

void DumpDoSelectInfor(const char* description, const TolmSelectRequest& request) {
  if (!Channel().IsEnabled()) return;
  LOGITEM_PRINTF(Channel(), "TolmSocketSelectHelper::DumpDoSelectInfor begin ,desc %s", description);
  LOGITEM_PRINTF(Channel(), "rSet dump:%s", DumpSet(request.read).c_str());
  LOGITEM_PRINTF(Channel(), "wSet dump:%s", DumpSet(request.write).c_str());
  LOGITEM_PRINTF(Channel(), "TolmSocketSelectHelper::DumpDoSelectInfor end: desc %s", description);
}

TolmSocketAgent* AgentOrInstance(TolmSocketAgent* agent) {
  return agent != nullptr ? agent : TolmSocketAgent::GetInstance();
}

}  // namespace

SocketMulitPollerHelper::SocketMulitPollerHelper(TolmSocketAgent* agent)
    : agent_(AgentOrInstance(agent)) {}

std::shared_ptr<TolmBaseSocketIf> SocketMulitPollerHelper::Lookup(int fd) const {
  return agent_->GetSocketObj(fd);
}

// Only a new insertion counts, so the out sets must be empty for the result to be the full ready
// count. doMultiPoll calls this a second time only after the first call returned 0 and so inserted
// nothing.
int SocketMulitPollerHelper::Count(const std::set<int>& read_in, std::set<int>* read_out,
                                   const std::set<int>& write_in, std::set<int>* write_out,
                                   const WatchMap& watch) {
  int count = 0;
  for (const auto& [fd, bits] : watch) {
    // The map holds both readiness bits whatever was asked for. A socket watched just for writing
    // may be readable too, and the test against |read_in| keeps it out of the read result.
    if ((bits & kPollerReadable) && read_in.count(fd) && read_out->insert(fd).second) ++count;
    if ((bits & kPollerWritable) && write_in.count(fd) && write_out->insert(fd).second) ++count;
  }
  return count;
}

bool SocketMulitPollerHelper::SetMultiSocketPoller(SockePollerSyncObject* poller,
                                                   WatchMap* watch,
                                                   const std::set<int>& except_in,
                                                   std::set<int>* error_out,
                                                   std::vector<Watched>* registered) {
  for (auto& [fd, bits] : *watch) {
    std::shared_ptr<TolmBaseSocketIf> socket = Lookup(fd);
    if (!socket) {
      if (except_in.count(fd)) error_out->insert(fd);
      continue;
    }
    int added = socket->AddSyncPoller(poller, bits);
    // A result of 1 also registers, so that socket needs its RemoveSyncPoller like the others. The
    // sockets behind it in the map are then left unregistered.
    if (added >= 0) registered->push_back({fd, socket});
    if (added == 1) {
      LOGITEM_PRINTF(Channel(),
                     "SocketMulitPollerHelper::SetMultiSocketPoller setting polling and found "
                     "signal on ,fd=%d",
                     fd);
      return true;
    }
  }
  return false;
}

int SocketMulitPollerHelper::doMultiPoll(const std::set<int>& read_in, std::set<int>* read_out,
                                         const std::set<int>& write_in,
                                         std::set<int>* write_out,
                                         const std::set<int>& except_in,
                                         std::set<int>* error_out, WatchMap* watch,
                                         base::MessageLoop* loop, int timeout_ms) {
  int count = Count(read_in, read_out, write_in, write_out, *watch);
  LOGITEM_PRINTF(Channel(),
                 "SocketMulitPollerHelper::doMultiPoll query first and  got count=%d ,timeout_ms=%d",
                 count, timeout_ms);
  // A timeout of 0 is a pure query and ends here. A negative one waits without a limit.
  if (count == 0 && timeout_ms != 0) {
    using Clock = SockePollerSyncObject::Clock;
    // With a negative timeout this point lies in the past, but the loop then calls WaitSignalled
    // and does not look at it.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    SockePollerSyncObject poller(loop, timeout_ms);
    // The sockets registered with, held until unregistered: a socket closed
    // meanwhile is out of the table but may still signal the poller.
    std::vector<Watched> registered;
    const size_t missing = error_out->size();
    SetMultiSocketPoller(&poller, watch, except_in, error_out, &registered);
    // A descriptor closed before it was registered ends the wait, and so
    // does having nothing to wait on.
    bool closed = error_out->size() != missing || registered.empty();
    // Reads every registered socket's readiness into the watch map once, so
    // the count reports what ended the wait even if it flips again.
    auto snapshot = [&] {
      bool ready = false;
      for (const Watched& entry : registered) {
        // The object is passed along with the number, because a closed descriptor's number may be
        // given to a different socket.
        if (!agent_->StillNames(entry.fd, entry.socket.get())) {
          error_out->insert(entry.fd);
          closed = true;
        }
        int& bits = (*watch)[entry.fd];
        // Replaces the readiness bits alone. The watch bits set by DoSelect say what this wait is
        // for and have to survive.
        bits = (bits & ~(kPollerReadable | kPollerWritable)) |
               (entry.socket->GetSocketPollerStatus() & (kPollerReadable | kPollerWritable));
        if (SocketPoller::Match(bits & (kPollerReadable | kPollerWritable), bits)) ready = true;
      }
      return ready;
    };
    for (;;) {
      // Waits end for a reason: readiness, a closed descriptor, the deadline.
      if (snapshot() || closed) break;
      bool signalled = true;
      if (timeout_ms < 0) {
        poller.WaitSignalled();
      } else {
        signalled = poller.WaitUntil(deadline);
      }
      LOGITEM_PRINTF(Channel(), "SocketMulitPollerHelper::doMultiPoll wait got out ,ret=%d",
                     signalled ? 1 : 0);
      // One last look at the deadline still catches readiness that came with it. A signal that
      // matches nothing watched goes round again with the same absolute deadline, so it does not
      // lengthen the wait.
      if (!signalled) {
        snapshot();
        break;
      }
    }
    // The sockets hold a pointer to a poller on this stack frame, so each has to let go of it
    // before the block ends.
    for (const Watched& entry : registered) entry.socket->RemoveSyncPoller(&poller);
    count = Count(read_in, read_out, write_in, write_out, *watch);
  }
  LOGITEM_PRINTF(Channel(),
                 "SocketMulitPollerHelper::doMultiPoll end and got count=%d ,timeout_ms=%d", count,
                 timeout_ms);
  return count;
}

int TolmSocketSelectHelper::DoSelect(TolmSelectRequest* request) {
  const std::set<int> read_in = request->read ? *request->read : std::set<int>();
  const std::set<int> write_in = request->write ? *request->write : std::set<int>();
  const std::set<int> except_in = request->except ? *request->except : std::set<int>();
  std::set<int> read_out;
  std::set<int> write_out;
  std::set<int> error_out;
  DumpDoSelectInfor("DoSelect begin", *request);
  SocketMulitPollerHelper::WatchMap watch;
  for (const auto& [set, bit] : {std::pair{&read_in, kPollWatchRead}, std::pair{&write_in, kPollWatchWrite}}) {
    for (int fd : *set) {
      std::shared_ptr<TolmBaseSocketIf> socket = poller_.Lookup(fd);
      if (!socket) {
        error_out.insert(fd);
        continue;
      }
      int& bits = watch[fd];
      // A descriptor in both sets passes here twice: the first pass sets the read bit, the second
      // adds the write bit and keeps the first, refreshing only the readiness.
      bits = (bits & ~(kPollerReadable | kPollerWritable)) | bit |
             (socket->GetSocketPollerStatus() & (kPollerReadable | kPollerWritable));
    }
  }
  if (Channel().IsEnabled()) {
    for (const auto& [fd, bits] : watch) {
      std::shared_ptr<TolmBaseSocketIf> socket = poller_.Lookup(fd);
      int status = socket ? socket->GetSocketPollerStatus() : 0;
      char line[160];
      std::snprintf(line, sizeof(line), "DumpAllFdStatusInfor fd=%d,status = 0x%x , %s, %s, %s, %s",
                    fd, status, (status & 1) ? "InEventOn" : "NoInEvent",
                    (status & 2) ? "OutEventOn" : "NoOutEvent",
                    (bits & kPollWatchRead) ? "WatchInEvent" : "NoWatchInEvent",
                    (bits & kPollWatchWrite) ? "WatchOutEvent" : "NoWatchOutEvent");
      LOGITEM_PRINTF(Channel(), "%s", line);
    }
  }
  int count = poller_.doMultiPoll(read_in, &read_out, write_in, &write_out, except_in,
                                  &error_out, &watch, request->loop, request->timeout_ms);
  int result = 0;
  if (request->read) {
    *request->read = read_out;
    // A descriptor counts once per set: 3 ready for reading and 3 and 5 ready for writing give 3.
    result += static_cast<int>(read_out.size());
  }
  if (request->write) {
    *request->write = write_out;
    result += static_cast<int>(write_out.size());
  }
  if (request->except) {
    *request->except = error_out;
    result += static_cast<int>(error_out.size());
  } else if (count == 0 && !error_out.empty()) {
    // Readiness wins over a closed descriptor. With no except set, 4 ready and 9 closed, the
    // result is 1 and 9 is just absent; -1 needs nothing ready at all.
    errno = EBADF;
    result = -1;
  }
  DumpDoSelectInfor("DoSelect end", *request);
  return result;
}

}  // namespace net
