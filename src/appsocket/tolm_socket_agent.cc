/*
 * Creates, binds, connects, accepts and closes Tolm sockets by descriptor. A call usually turns
 * the descriptor into a shared pointer through table_, so the socket outlives the call even if
 * another thread closes it meanwhile. Connect and Close hand work to the socket's message loop
 * through RunOnLoop, which blocks the caller and brings back both result and errno; other calls
 * run on the caller's thread. Since a descriptor can be closed and reused while a call waits,
 * StillNames compares the table entry with the socket first looked up. Binding needs a manager
 * registered for the address's host id beforehand.
 */
#include "appsocket/tolm_socket_agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "appsocket/socket_poller.h"
#include "transport/socket_log.h"
#include "base/bind.h"
#include "base/message_loop.h"
#include "base/sync_waiter.h"
#include "engine/registered_parameters.h"
#include "engine/util/tolm_socket_calls.h"

namespace net {

namespace {

// Epoll descriptors share the table but are left out here, so callers use this test to keep them
// away from socket-only steps such as stream counting and draining.
bool IsSocketDomain(int domain) {
  return domain == oxa::kTolmAfInet || domain == oxa::kTolmAfProxy;
}

// A function-local static is ready on first use, even when that happens during another file's
// static initialization. Both GetInstance and the testing reset go through this one pointer.
std::atomic<TolmSocketAgent*>& Instance() {
  static std::atomic<TolmSocketAgent*> instance{nullptr};
  return instance;
}

// One posted call: the caller's record, released by whoever drops the task,
// run or not, so a loop that quits never leaves its caller waiting.
struct LoopCall {
  // RunOnLoop fills result and error with the not-available outcome first; the loop thread
  // overwrites them only if the work really runs. The waiter orders the two threads: the caller
  // reads the fields only after Wait returns.
  int result = 0;
  int error = 0;
  oxa::SyncWaiter waiter;
};

class LoopTask {
 public:
  LoopTask(LoopCall* call, int fd, std::weak_ptr<TolmBaseSocketIf> socket,
           std::function<int(TolmBaseSocketIf*)> work)
      : call_(call), fd_(fd), socket_(std::move(socket)), work_(std::move(work)) {}
  // Once the waiter is released the caller may return and its LoopCall, which lives on that
  // caller's stack, is gone. Nothing may touch call_ after this point.
  ~LoopTask() { call_->waiter.Release(); }
  LoopTask(const LoopTask&) = delete;
  LoopTask& operator=(const LoopTask&) = delete;

  void Run(TolmSocketAgent* agent) {
    // The identity check covers descriptor reuse: if descriptor 7 was closed and given to a new
    // socket while this task was queued, the table holds a different pointer and the work is
    // skipped, leaving the preset outcome in place.
    std::shared_ptr<TolmBaseSocketIf> socket = socket_.lock();
    if (!socket || !agent->StillNames(fd_, socket.get())) {
      SOCKET_LOG_ERROR(fd_, "TolmSocketAgent::LoopTask") << "Warning, socket is not available";
      return;
    }
    // Loop threads keep errno from earlier tasks. Clearing it means the caller receives only what
    // this work set, and 0 if it set nothing.
    errno = 0;
    call_->result = work_(socket.get());
    call_->error = errno;
  }

 private:
  LoopCall* const call_;
  const int fd_;
  std::weak_ptr<TolmBaseSocketIf> socket_;
  std::function<int(TolmBaseSocketIf*)> work_;
};

}  // namespace

int WriteSocketAddress(const IPEndPoint& address, struct sockaddr* out, int* length) {
  if (!out) return 0;
  if (!length || *length < 0) {
    errno = EINVAL;
    return -1;
  }
  sockaddr_in record{};
  record.sin_family = AF_INET;
  record.sin_port = htons(address.port());
  if (address.address().size() == 4) {
    std::memcpy(&record.sin_addr, address.address().data(), 4);
  }
  // A short buffer gets a truncated record but is told the full size. With *length 8 the caller
  // receives the family (2 bytes), port (2) and address (4), and *length becomes 16, which shows
  // that the record was cut.
  std::memcpy(out, &record, std::min<size_t>(static_cast<size_t>(*length), sizeof(record)));
  *length = static_cast<int>(sizeof(record));
  return 0;
}

// Members are built in declaration order, which this list relies on: table_ needs pool_, and
// counted_ takes its size from table_. The trailing parentheses start every flag at false. epoll_
// is declared last, so the helper receives this when the other members already exist.
TolmSocketAgent::TolmSocketAgent(int first_fd, int end_fd)
    : pool_(first_fd, end_fd),
      table_(end_fd, &pool_),
      counted_(new std::atomic<bool>[static_cast<size_t>(table_.length())]()),
      epoll_(std::make_unique<TolmSocketEpollHelper>(this)) {
  SOCKET_LOG_DEBUG(0, "TolmSocketAgent::TolmSocketAgent") << "constructor: " << pool_.free_count();
}

// The common path is one atomic load. On first use the local static lets only one thread build the
// agent, and the exchange publishes it only if the pointer is still null, so an agent installed
// meanwhile by ResetInstanceForTesting stays in place.
TolmSocketAgent* TolmSocketAgent::GetInstance() {
  TolmSocketAgent* agent = Instance().load(std::memory_order_acquire);
  if (agent) return agent;
  // Never destroyed: threads may still call in while the process ends.
  static TolmSocketAgent* const first =
      new TolmSocketAgent(oxa::param::system_initial_tolm_fd_number().value(),
                          oxa::param::system_initial_max_tolm_fd_number().value());
  TolmSocketAgent* expected = nullptr;
  Instance().compare_exchange_strong(expected, first);
  return Instance().load(std::memory_order_acquire);
}

// The previous agent is left allocated because other threads may still hold the pointer
// GetInstance gave them.
TolmSocketAgent* TolmSocketAgent::ResetInstanceForTesting(int first_fd, int end_fd) {
  auto* agent = new TolmSocketAgent(first_fd, end_fd);
  Instance().store(agent, std::memory_order_release);
  return agent;
}

void TolmSocketAgent::SetSocketMaker(SocketMaker maker) {
  std::lock_guard<std::mutex> lock(maker_lock_);
  maker_ = std::move(maker);
}

// Takes a descriptor, then a place in the stream count, then builds the socket. Each failure gives
// back what was taken so far, in reverse order. Only streams made here are counted; those from
// SocketWithFd or Accept are not.
int TolmSocketAgent::Socket(int domain, int type, int protocol) {
  if (!IsSocketDomain(domain) && domain != oxa::kTolmAfEpoll) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  int fd = pool_.Allocate();
  if (fd < 0) {
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::Socket") << "failed to allocate socket fd, socket_fd=" << fd;
    return -1;
  }
  bool stream = IsSocketDomain(domain) && type == oxa::kTolmSockStream;
  if (IsSocketDomain(domain)) {
    SOCKET_LOG_DEBUG(fd, "TolmSocketAgent::Socket")
        << "__domain=" << domain << ", __type=" << type << ", _protocol=" << protocol;
  }
  if (stream) {
    // Counted before the test, so two racing callers cannot both pass the
    // last free place; a limit of N allows N open stream sockets.
    int32_t limit = max_tcp_num_.load();
    int before = stream_count_.fetch_add(1);
    // With a limit of 2, the first two callers see 0 and 1 and pass; the third sees 2, takes its
    // increment back and fails with EMFILE. A limit of 0 means no limit, yet streams are still
    // counted so that a limit set later includes those already open.
    if (limit != 0 && before >= limit) {
      stream_count_.fetch_sub(1);
      SOCKET_LOG_ERROR(fd, "TolmSocketAgent::Socket")
          << "Warning: max tcp connection num is reached ,return socket failed, max_tcp_num_="
          << limit;
      pool_.Release(fd);
      errno = EMFILE;
      return -1;
    }
  }
  if (SocketOnFd(fd, domain, type, protocol) < 0) {
    // errno is kept across the cleanup because the release may change it, and the caller needs the
    // reason SocketOnFd gave.
    int saved = errno;
    if (stream) stream_count_.fetch_sub(1);
    pool_.Release(fd);
    errno = saved;
    return -1;
  }
  // Marked only after the socket is in place. From here Uncount lowers the count when the
  // descriptor is removed, so the failure paths above have to lower it themselves.
  if (stream) counted_[static_cast<size_t>(fd)] = true;
  return fd;
}

int TolmSocketAgent::SocketWithFd(int fd, int domain, int type, int protocol) {
  if (!IsSocketDomain(domain) && domain != oxa::kTolmAfEpoll) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  // Valid descriptors run from 1 to the table length minus 1; descriptor 0 is never accepted. The
  // descriptor is the caller's, so a failure here does not release it to the pool.
  if (fd < 1 || fd >= table_.length()) {
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::SocketWithFd") << "fd outside the table";
    errno = EBADF;
    return -1;
  }
  return SocketOnFd(fd, domain, type, protocol);
}

// Shared by Socket and SocketWithFd. It returns the same descriptor on success or -1 with errno
// set, and leaves the pool and the stream count to its callers.
int TolmSocketAgent::SocketOnFd(int fd, int domain, int type, int protocol) {
  if (fd <= 0) {
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::SocketOnFd") << "invalid fd";
    errno = EMFILE;
    return -1;
  }
  if (domain == oxa::kTolmAfEpoll) {
    // An epoll descriptor gets a plain TolmSocketInfo as its entry. That occupies the slot while
    // GetSocketObj, which casts to a socket, still returns null for it.
    if (table_.Add(fd, std::make_shared<TolmSocketInfo>(domain, type, protocol)) != 0) {
      SetAddErrno(fd);
      return -1;
    }
    return fd;
  }
  if (type != oxa::kTolmSockStream && type != oxa::kTolmSockDgram) {
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::CreateTolmSocket") << "ERROR: CreateTolmSocket failed";
    errno = EMFILE;
    return -1;
  }
  // This early look only saves work. Another thread can take the slot before AddSocketObj below,
  // so the result of that call is what decides.
  if (table_.Get(fd) != nullptr) {  // in use: build no socket for nothing
    errno = EEXIST;
    return -1;
  }
  SocketMaker maker;
  {
    // The maker is copied under the lock and called outside it, so a slow maker does not hold up
    // SetSocketMaker and may itself call back into the agent's maker functions.
    std::lock_guard<std::mutex> lock(maker_lock_);
    maker = maker_;
  }
  if (!maker) {
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::CreateTolmSocket")
        << "stream and datagram sockets not built";
    errno = ENOSYS;
    return -1;
  }
  std::shared_ptr<TolmBaseSocketIf> socket = maker(domain, type, protocol);
  if (!socket) {
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::CreateTolmSocket") << "ERROR: CreateTolmSocket failed";
    errno = ENOMEM;
    return -1;
  }
  // The descriptor must be set first, because AddSocketObj reads the table slot from the socket.
  socket->SetFd(fd);
  if (AddSocketObj(socket) != 0) {
    SetAddErrno(fd);
    return -1;
  }
  SOCKET_LOG_DEBUG(fd, "TolmSocketAgent::SocketOnFd") << "allocate fd successfully";
  return fd;
}

void TolmSocketAgent::SetAddErrno(int fd) {
  // With a table length of 1024, descriptors 1 to 1023 give EEXIST, since a refusal inside the
  // range means the slot is taken; 0 or 1024 gives EBADF.
  errno = (fd >= 1 && fd < table_.length()) ? EEXIST : EBADF;
}

namespace {

// The posted callback owns the only reference to the task. Running or dropping the callback
// therefore destroys the task, and that is what wakes the caller.
void RunLoopTask(const std::shared_ptr<LoopTask>& task, TolmSocketAgent* agent) {
  task->Run(agent);
}

}  // namespace

// On the loop's own thread the work runs inline and errno needs no transfer. Otherwise the caller
// blocks until the task is destroyed, so the work may capture raw pointers to the caller's
// arguments, as Connect does with its address.
int TolmSocketAgent::RunOnLoop(const base::Location& from_here, int fd,
                               const std::shared_ptr<TolmBaseSocketIf>& socket,
                               const std::shared_ptr<base::SingleThreadTaskRunner>& loop,
                               std::function<int(TolmBaseSocketIf*)> work, int not_available) {
  if (loop->RunsTasksOnCurrentThread()) {
    // Posting and waiting from the loop itself would never return.
    return work(socket.get());
  }
  LoopCall call;
  call.result = not_available;
  // A task that finds no socket moved nothing: EAGAIN, so that a 0 is
  // never taken for an empty datagram.
  call.error = not_available == -1 ? EBADF : EAGAIN;
  {
    // No reference to the task may stay in this function. If one did, the task's destructor could
    // not run before Wait and the call would hang, also when the loop refuses the task.
    auto task = std::make_shared<LoopTask>(&call, fd, socket, std::move(work));
    loop->PostTask(from_here, base::BindOnce(&RunLoopTask, std::move(task), this));
  }
  call.waiter.Wait();
  errno = call.error;
  return call.result;
}

// Compares by pointer, not by descriptor number. An empty slot gives false, so a closed descriptor
// and a reused one look the same to callers.
bool TolmSocketAgent::StillNames(int fd, const TolmBaseSocketIf* socket) {
  std::shared_ptr<TolmSocketInfo> entry = table_.Get(fd);
  return entry && entry.get() == socket;
}

void TolmSocketAgent::SocketManagerRegister(int32_t host_id,
                                            std::shared_ptr<TolmSocketManagerIf> manager) {
  oxa::NamedAutoLock lock(map_lock_, __func__, __FILE__);
  std::weak_ptr<TolmSocketManagerIf>& slot = host_map_[static_cast<uint32_t>(host_id)];
  std::shared_ptr<TolmSocketManagerIf> previous = slot.lock();
  if (previous && previous != manager) {
    SOCKET_LOG_ERROR(0, "TolmSocketAgent::SocketManagerRegister")
        << "warning, socket_manager is changed, host_id=" << static_cast<uint32_t>(host_id)
        << ", prvious socket_manager=" << previous.get()
        << ", current socket_manager=" << manager.get();
  }
  slot = manager;
}

std::shared_ptr<TolmSocketManagerIf> TolmSocketAgent::GetSocketManager(int fd) {
  std::shared_ptr<TolmBaseSocketIf> socket = GetSocketObj(fd);
  if (!socket) {
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::GetSocketManager") << "Warning, socket is not available";
    return nullptr;
  }
  return socket->GetSocketManager();
}

int TolmSocketAgent::Bind(int fd, const struct sockaddr* address, int length) {
  sockaddr_in record;
  std::memcpy(&record, address, sizeof(record));
  uint32_t host_id = ntohl(record.sin_addr.s_addr);
  SOCKET_LOG_DEBUG(fd, "TolmSocketAgent::Bind") << "host_id=" << host_id;
  std::shared_ptr<TolmBaseSocketIf> socket = GetSocketObj(fd);
  if (!socket) {
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::Bind") << "Warning, not find socket object";
    errno = EBADF;
    return -1;
  }
  std::shared_ptr<TolmSocketManagerIf> manager;
  {
    // The lock covers the lookup only. The strong pointer taken here keeps the manager alive for
    // its Bind call, which runs without map_lock_ held. A manager that has since been destroyed
    // counts as not registered.
    oxa::NamedAutoLock lock(map_lock_, __func__, __FILE__);
    auto it = host_map_.find(host_id);
    if (it != host_map_.end()) manager = it->second.lock();
  }
  if (!manager) {
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::Bind")
        << "ERROR, host_id not found in host_socketmanager_map_, host_id=" << host_id;
    errno = EBADF;
    return -1;
  }
  int result = manager->Bind(socket, address, length);
  SOCKET_LOG_DEBUG(fd, "TolmSocketAgent::Bind") << "ret = " << result << ", errno=" << errno
                                                << ", socket_manager=" << manager.get()
                                                << ", thread_id=" << std::this_thread::get_id();
  return result;
}

int TolmSocketAgent::Listen(int fd, int backlog) {
  std::shared_ptr<TolmBaseSocketIf> socket = GetSocketObj(fd);
  if (!socket) {
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::Listen") << "Warning, socket is not available";
    errno = EBADF;
    return -1;
  }
  if (socket->IsClosing()) {
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::Listen")
        << "Listen wait and found socket is waiting close return -1 ...";
    errno = EINVAL;
    return -1;
  }
  return socket->Listen(backlog);
}

// Takes a finished connection from the listening socket, makes sure it has a table entry, then
// writes the peer's address. If either of the later steps fails, the new socket is closed here.
int TolmSocketAgent::Accept(int fd, struct sockaddr* address, int* length) {
  SOCKET_LOG_INFO(fd, "TolmSocketAgent::Accept") << "TolmSocketAgent::Accept start....";
  std::shared_ptr<TolmBaseSocketIf> socket = GetSocketObj(fd);
  if (!socket) {
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::Accept") << "Warning, socket is not available";
    errno = EBADF;
    return -1;
  }
  std::shared_ptr<TolmBaseSocketIf> accepted;
  int result = socket->Accept(&accepted);
  // Zero and negative results pass through with errno as the socket left it. A positive one only
  // signals success; the descriptor returned is read from the accepted socket.
  if (result <= 0) return result;
  CHECK(accepted) << "an accept that reports a descriptor delivers its socket";
  int new_fd = accepted->GetFd();
  // The manager enters a socket it makes for a peer's connection in the
  // table when it queues it (so a restart can free the queue); only one
  // that is not there yet is entered now.
  if (!StillNames(new_fd, accepted.get()) && AddSocketObj(accepted) != 0) {
    SOCKET_LOG_ERROR(new_fd, "TolmSocketAgent::Accept") << "accepted descriptor not available";
    // The socket has no table entry of its own, so Close on its number could hit another socket;
    // it is closed directly. errno is set afterwards so that the cleanup cannot overwrite it.
    accepted->CloseSocket();
    errno = EBADF;
    return -1;
  }
  SOCKET_LOG_INFO(fd, "TolmSocketAgent::Accept")
      << " new fd=" << new_fd << ", p_new_socket=" << accepted.get()
      << ", thread_id=" << std::this_thread::get_id();
  if (WriteSocketAddress(accepted->GetRemoteAddr(), address, length) != 0) {
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::Accept")
        << "failed because of addr error, remote_addr=" << accepted->GetRemoteAddr().ToString();
    // The caller never learns the descriptor, so it cannot close it.
    Close(new_fd);
    errno = EINVAL;
    return -1;
  }
  return new_fd;
}

int TolmSocketAgent::Connect(int fd, const struct sockaddr* address, int length) {
  std::shared_ptr<TolmBaseSocketIf> socket = GetSocketObj(fd);
  if (!socket) {
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::Connect") << "Warning, socket is not available";
    errno = EBADF;
    return -1;
  }
  std::shared_ptr<base::SingleThreadTaskRunner> loop = socket->GetMessageLoop();
  // A socket without a loop connects on the caller's thread and its result is returned unchanged,
  // without the non-blocking handling below.
  if (!loop) return socket->Connect(address, length);
  int result = RunOnLoop(
      FROM_HERE_WITH_EXPLICIT_FUNCTION("socket_connect_call_back"), fd, socket, loop,
      [address, length](TolmBaseSocketIf* s) { return s->Connect(address, length); }, -1);
  if (socket->IsNonBlocking() && socket->type == oxa::kTolmSockStream) {
    // The connect request went out; a non-blocking stream reports it in
    // progress, as a connecting TCP socket does.
    socket->SetSocketError(EINPROGRESS);
    result = -1;
  }
  SOCKET_LOG_DEBUG(fd, "TolmSocketAgent::Connect") << " ret=" << result << ", errno=" << errno;
  return result;
}

// A bound socket goes through a fixed order: time-wait mark, wait for unsent bytes, close on the
// loop, then removal from manager and table. The local shared pointer keeps the socket usable
// throughout, even if another thread finishes the close first.
int TolmSocketAgent::Close(int fd) {
  std::shared_ptr<TolmSocketInfo> entry = table_.Get(fd);
  if (!entry) {
    errno = EBADF;
    return -1;
  }
  if (!IsSocketDomain(entry->domain)) {
    if (entry->domain == oxa::kTolmAfEpoll) epoll_->EpollClose(fd);
    RemoveSocketObj(fd);
    return 0;
  }
  std::shared_ptr<TolmBaseSocketIf> socket = GetSocketObj(fd);
  if (!socket) {
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::Close") << "Warning, socket not available";
    errno = EBADF;
    return -1;
  }
  SOCKET_LOG_INFO(fd, "TolmSocketAgent::Close")
      << (socket->GetSocketStatus() == kSocketCloseWaiting ? " begin , socket status in remote close"
                                                           : " begin ");
  // Without a manager the socket was never bound, so there is nothing to drain and no manager to
  // tell. The entry goes first, so woken threads find the descriptor already gone.
  if (!socket->GetSocketManager()) {
    RemoveSocketObj(fd);
    socket->WakeAllPollers();
    return 0;
  }
  std::shared_ptr<base::SingleThreadTaskRunner> loop = socket->GetMessageLoop();
  if (loop) {
    SOCKET_LOG_DEBUG(fd, "TolmSocketAgent::Close")
        << "add SetSocketTimeWait to message loop, mesage loop=" << loop.get();
    // The mark is made before CanClose is asked. If the descriptor no longer names this socket the
    // mark is skipped and the result is 0, which is ignored here.
    RunOnLoop(FROM_HERE_WITH_EXPLICIT_FUNCTION("SetSocketTimeWaitCallBack"), fd, socket, loop,
              [](TolmBaseSocketIf* s) {
                s->SetSocketTimeWait();
                return 0;
              },
              0);
  } else {
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::Close") << "socket message loop is not available";
    socket->SetSocketTimeWait();
  }
  if (!socket->CanClose()) {
    if (socket->IsNonBlocking()) {
      // Finished by CloseAfterBufferEmpty once the socket drained.
      Uncount(fd);
      return 0;
    }
    SOCKET_LOG_INFO(fd, "TolmSocketAgent::Close") << "waiting for socket buffer data send..., ";
    int32_t timeout[2];
    int64_t bound_ms = TimeoutMs(socket.get(), oxa::kTolmSoSndTimeo, timeout);
    // A send time-out of 5 seconds gives 5000 ms. An unset one returns -1 and, like 0, falls back
    // to the default of 60000 ms. The deadline is fixed once, so repeated wake-ups do not extend
    // the total wait.
    if (bound_ms <= 0) bound_ms = close_drain_ms_.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    // Woken when the socket turns writable again, by its send-done notice
    // (its ring drained, or the peer acknowledged what its stream held), by
    // its end, or by another thread's close of the descriptor. A select on
    // writability would return at once while only acknowledgements remain.
    while (!socket->CanClose() && StillNames(fd, socket.get())) {
      SockePollerSyncObject waiter(nullptr, -1);
      socket->AddSyncPoller(&waiter, kPollWatchWriteEdge);
      // CanClose is asked again after the waiter is added, because the last bytes may have drained
      // between the loop test and AddSyncPoller, and that notice would otherwise be missed.
      const bool woken = socket->CanClose() || waiter.WaitUntil(deadline);
      // The waiter lives on this stack frame, so it must be taken off the socket before the
      // iteration ends, whether it was woken or timed out.
      socket->RemoveSyncPoller(&waiter);
      if (!woken) break;
    }
    // Running out of time does not fail the call. The remaining bytes are logged and the close
    // goes ahead.
    if (!socket->CanClose()) {
      SOCKET_LOG_ERROR(fd, "TolmSocketAgent::Close")
          << "close with unsent bytes, fd=" << fd << ", unsent=" << socket->GetUnsentBytes();
    }
  }
  int result;
  if (loop) {
    SOCKET_LOG_DEBUG(fd, "TolmSocketAgent::Close")
        << "add close action to message loop, mesage loop=" << loop.get();
    result = RunOnLoop(FROM_HERE_WITH_EXPLICIT_FUNCTION("socket_close_call_back"), fd, socket,
                       loop, [](TolmBaseSocketIf* s) { return s->CloseSocket(); }, 0);
  } else {
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::Close") << "warning, socket message loop is not available";
    result = socket->CloseSocket();
  }
  FinishClose(fd, socket);
  SOCKET_LOG_INFO(fd, "TolmSocketAgent::Close") << "end";
  return result;
}

// Can run twice for one socket when two threads close it. The StillNames test keeps the later run
// from removing a new socket that has since received the same descriptor.
void TolmSocketAgent::FinishClose(int fd, const std::shared_ptr<TolmBaseSocketIf>& socket) {
  if (std::shared_ptr<TolmSocketManagerIf> manager = socket->GetSocketManager()) {
    manager->RemoveSocket(socket);
  }
  if (StillNames(fd, socket.get())) RemoveSocketObj(fd);
  // Threads still waiting on the descriptor learn that it is gone.
  socket->WakeAllPollers();
}

void TolmSocketAgent::CloseAfterBufferEmpty(int fd) {
  std::shared_ptr<TolmBaseSocketIf> socket = GetSocketObj(fd);
  if (!socket) {
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::CloseAfterBufferEmpty") << "Warning, socket not available";
    return;
  }
  SOCKET_LOG_INFO(fd, "TolmSocketAgent::CloseAfterBufferEmpty") << "close";
  // A positive result leaves the socket registered and in the table; only zero or a negative one
  // completes the removal.
  if (socket->CloseSocket() <= 0) {
    SOCKET_LOG_INFO(fd, "TolmSocketAgent::CloseAfterBufferEmpty")
        << "TolmSocketAgent::CloseAfterBufferEmpty, socket is closed";
    FinishClose(fd, socket);
  }
}

// The size argument is ignored. The descriptor must exist before the helper is told about it, and
// it comes from the same pool as sockets, so the numbers never collide.
int TolmSocketAgent::EpollCreate(int) {
  int epfd = Socket(oxa::kTolmAfEpoll, 0, 0);
  if (epfd < 0) return -1;
  epoll_->EpollCreate(epfd);
  return epfd;
}

int TolmSocketAgent::EpollCtl(int epfd, int operation, int fd, const oxa::TolmEpollEvent* event) {
  return epoll_->EpollCtl(epfd, operation, fd, event);
}

int TolmSocketAgent::EpollWait(int epfd, oxa::TolmEpollEvent* events, int max_events,
                               int timeout_ms) {
  return epoll_->EpollWait(epfd, events, max_events, timeout_ms);
}

int TolmSocketAgent::EpollClose(int epfd) { return epoll_->EpollClose(epfd); }

int TolmSocketAgent::PrepareEpollWait(int epfd) { return epoll_->PrepareEpollWait(epfd); }

int TolmSocketAgent::CancelEpollWait(int epfd) { return epoll_->CancelEpollWait(epfd); }

void TolmSocketAgent::Uncount(int fd) {
  // exchange hands the old true to one caller only, so however many paths or threads uncount a
  // descriptor, the count drops once. Descriptors that Socket never counted hold false and change
  // nothing.
  if (fd >= 1 && fd < table_.length() && counted_[static_cast<size_t>(fd)].exchange(false)) {
    stream_count_.fetch_sub(1);
  }
}

void TolmSocketAgent::SetMaxTcpConnectionNum(int32_t count) {
  // Applies to later Socket calls only; streams already open above a lowered limit stay open.
  max_tcp_num_ = count;
  SOCKET_LOG_INFO(0, "TolmSocketAgent::SetMaxTcpConnectionNum")
      << "TolmSocketAgent::SetMaxTcpConnectionNum max_cfg=" << count;
}

void TolmSocketAgent::DisabledMaxTcpConnectionNum() {
  max_tcp_num_ = 0;
  SOCKET_LOG_INFO(0, "TolmSocketAgent::DisabledMaxTcpConnectionNum")
      << "TolmSocketAgent::DisabledMaxTcpConnectionNum max_cfg= 0 ";
}

int TolmSocketAgent::AddSocketObj(const std::shared_ptr<TolmBaseSocketIf>& socket) {
  SOCKET_LOG_DEBUG(socket->GetFd(), "TolmSocketAgent::AddSocketObj")
      << "start, p_socket=" << socket.get() << ", tolm_socket_array_size=" << table_.length();
  return table_.Add(socket->GetFd(), socket);
}

std::shared_ptr<TolmBaseSocketIf> TolmSocketAgent::GetSocketObj(int fd) {
  // The cast gives null for an epoll entry as well as for an empty slot, so callers report EBADF
  // for both without checking the domain.
  return std::dynamic_pointer_cast<TolmBaseSocketIf>(table_.Get(fd));
}

int TolmSocketAgent::RemoveSocketObj(int fd) {
  SOCKET_LOG_DEBUG(fd, "TolmSocketAgent::RemoveSocketObj") << "remove";
  // A counted descriptor leaves the count with its socket, whichever path
  // removes it, so the count never goes negative or stays raised.
  Uncount(fd);
  table_.Remove(fd);
  return 0;
}

}  // namespace net
