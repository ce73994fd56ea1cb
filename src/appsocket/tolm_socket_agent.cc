#include "appsocket/tolm_socket_agent.h"

#include <cerrno>
#include <utility>

#include "transport/socket_log.h"
#include "engine/registered_parameters.h"
#include "engine/util/tolm_socket_calls.h"

namespace net {

namespace {

bool IsSocketDomain(int domain) {
  return domain == oxa::kTolmAfInet || domain == oxa::kTolmAfProxy;
}

}  // namespace

TolmSocketAgent::TolmSocketAgent(int first_fd, int end_fd)
    : pool_(first_fd, end_fd),
      table_(end_fd, &pool_),
      counted_(new std::atomic<bool>[static_cast<size_t>(table_.length())]()) {
  SOCKET_LOG_DEBUG(0, "TolmSocketAgent::TolmSocketAgent") << "constructor: " << pool_.free_count();
}

TolmSocketAgent* TolmSocketAgent::GetInstance() {
  // Never destroyed: threads may still call in while the process ends.
  static TolmSocketAgent* const agent =
      new TolmSocketAgent(oxa::param::system_initial_tolm_fd_number().value(),
                          oxa::param::system_initial_max_tolm_fd_number().value());
  return agent;
}

void TolmSocketAgent::SetSocketMaker(SocketMaker maker) {
  std::lock_guard<std::mutex> lock(maker_lock_);
  maker_ = std::move(maker);
}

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
    int saved = errno;
    if (stream) stream_count_.fetch_sub(1);
    pool_.Release(fd);
    errno = saved;
    return -1;
  }
  if (stream) counted_[static_cast<size_t>(fd)] = true;
  return fd;
}

int TolmSocketAgent::SocketWithFd(int fd, int domain, int type, int protocol) {
  if (!IsSocketDomain(domain) && domain != oxa::kTolmAfEpoll) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  if (fd < 1 || fd >= table_.length()) {
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::SocketWithFd") << "fd outside the table";
    errno = EBADF;
    return -1;
  }
  return SocketOnFd(fd, domain, type, protocol);
}

int TolmSocketAgent::SocketOnFd(int fd, int domain, int type, int protocol) {
  if (fd <= 0) {
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::SocketOnFd") << "invalid fd";
    errno = EMFILE;
    return -1;
  }
  if (domain == oxa::kTolmAfEpoll) {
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
  if (table_.Get(fd) != nullptr) {  // in use: build no socket for nothing
    errno = EEXIST;
    return -1;
  }
  SocketMaker maker;
  {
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
  socket->SetFd(fd);
  if (AddSocketObj(socket) != 0) {
    SetAddErrno(fd);
    return -1;
  }
  SOCKET_LOG_DEBUG(fd, "TolmSocketAgent::SocketOnFd") << "allocate fd successfully";
  return fd;
}

void TolmSocketAgent::SetAddErrno(int fd) {
  errno = (fd >= 1 && fd < table_.length()) ? EEXIST : EBADF;
}

int TolmSocketAgent::Close(int fd) {
  std::shared_ptr<TolmSocketInfo> entry = table_.Get(fd);
  if (!entry) {
    errno = EBADF;
    return -1;
  }
  if (entry->domain == oxa::kTolmAfEpoll) {
    RemoveSocketObj(fd);
    return 0;
  }
  std::shared_ptr<TolmBaseSocketIf> socket = GetSocketObj(fd);
  if (!socket) {
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::Close") << "Warning, socket not available";
    errno = EBADF;
    return -1;
  }
  if (socket->GetSocketManager() != nullptr) {
    // Closing a bound socket drains it on its loop; that path is not here yet.
    SOCKET_LOG_ERROR(fd, "TolmSocketAgent::Close") << "close of a bound socket not built";
    errno = ENOSYS;
    return -1;
  }
  RemoveSocketObj(fd);
  return 0;
}

void TolmSocketAgent::Uncount(int fd) {
  if (fd >= 1 && fd < table_.length() && counted_[static_cast<size_t>(fd)].exchange(false)) {
    stream_count_.fetch_sub(1);
  }
}

void TolmSocketAgent::SetMaxTcpConnectionNum(int32_t count) {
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
