#include "client/direct_socket_driver.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "client/nat_hole_log.h"
#include "platform/sockets.h"

namespace net {
namespace {

constexpr size_t kDriverStackSize = 256 * 1024;

}  // namespace

DirectSocketDriverImplement::DirectSocketDriverImplement(DirectSocketDriverCallbackIf* callback)
    : callback_(callback) {
  if (!wakeup_.valid()) LOG(ERROR) << "DirectSocketDriverImplement: no wake-up event";
  base::Thread::Options options(base::MessageLoop::TYPE_DEFAULT, kDriverStackSize);
  running_ = thread_.StartWithOptions(options);
  if (!running_) {
    LOG(ERROR) << "DirectSocketDriverImplement: cannot start L1ByPass";
    return;
  }
  thread_.task_runner()->PostTask(
      FROM_HERE, base::BindOnce(&DirectSocketDriverImplement::DoReceiveLoop, base::Unretained(this)));
}

DirectSocketDriverImplement::~DirectSocketDriverImplement() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    stopping_ = true;
  }
  wakeup_.Signal();
  thread_.Stop();
  for (int32_t socket : to_close_) closesocket(socket);
  for (int32_t socket : watched_) closesocket(socket);
}

int32_t DirectSocketDriverImplement::CreateUdpSocket(const IPEndPoint& local) {
  NatHoleLog("DirectSocketDriverImplement::CreateUdpSocket begin");
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (!local.ToSockAddr(reinterpret_cast<sockaddr*>(&address), &length) ||
      address.ss_family != AF_INET) {
    NatHoleLog("DirectSocketDriverImplement::CreateUdpSocket not an IPv4 endpoint: " +
               local.ToString());
    return -1;
  }
  const int socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  if (socket < 0) {
    NatHoleLog(std::string("DirectSocketDriverImplement::CreateUdpSocket socket failed,cause= ") +
               strerror(errno));
    return -1;
  }
  const int on = 1;
  setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  if (bind(socket, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    NatHoleLog("CreateUdpSocketPair bind fd " + std::to_string(socket) + " failed,cause= " +
               strerror(errno));
    closesocket(socket);
    return -1;
  }
  NatHoleLog("DirectSocketDriverImplement::CreateUdpSocket self=" + local.ToString() +
             " with new fd=" + std::to_string(socket));
  return socket;
}

void DirectSocketDriverImplement::WatchRWEvent(int32_t socket) {
  unsigned long non_blocking = 1;
  const bool set = ioctlsocket(socket, FIONBIO, &non_blocking) == 0;
  if (!set) LOG(ERROR) << "DirectSocketDriverImplement::WatchRWEvent failed";
  CHECK(set) << "WatchRWEvent failed";
  {
    std::lock_guard<std::mutex> guard(mutex_);
    watched_.insert(socket);
  }
  wakeup_.Signal();
}

void DirectSocketDriverImplement::CloseSocket(int32_t socket) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    watched_.erase(socket);
    if (running_) {
      to_close_.push_back(socket);
    } else {
      closesocket(socket);
    }
  }
  wakeup_.Signal();
  NatHoleLog("DirectSocketDriverImplement::CloseSocket fd=" + std::to_string(socket));
}

int32_t DirectSocketDriverImplement::SendSocketData(int32_t socket, const char* data,
                                                    int32_t length, const IPEndPoint& remote) {
  sockaddr_storage address{};
  socklen_t address_length = sizeof(address);
  if (length < 0 || !remote.ToSockAddr(reinterpret_cast<sockaddr*>(&address), &address_length))
    return -1;
  const ssize_t sent = sendto(socket, data, static_cast<size_t>(length), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&address), address_length);
  if (sent <= 0) {
    NatHoleLog("DirectSocketDriverImplement::SendSocketData send data error, error=" +
               std::to_string(WSAGetLastError()) + " send len=" + std::to_string(length));
  }
  return static_cast<int32_t>(sent);
}

bool DirectSocketDriverImplement::WaitForClosedForTesting(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return closed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [this] { return to_close_.empty(); });
}

std::vector<int32_t> DirectSocketDriverImplement::StartPass() {
  std::lock_guard<std::mutex> guard(mutex_);
  for (int32_t socket : to_close_) closesocket(socket);
  to_close_.clear();
  closed_.notify_all();
  return {watched_.begin(), watched_.end()};
}

void DirectSocketDriverImplement::DoReceiveLoop() {
  std::vector<pollfd> set;
  for (;;) {
    const std::vector<int32_t> sockets = StartPass();
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (stopping_) return;
    }
    set.clear();
    set.push_back(pollfd{wakeup_.fd(), POLLIN, 0});
    for (int32_t socket : sockets) set.push_back(pollfd{socket, POLLIN, 0});
    // An error is taken as a time-out: the next pass polls again.
    if (WSAPoll(set.data(), set.size(), poll_timeout_ms_) <= 0) continue;
    if (set[0].revents != 0) wakeup_.Reset();
    for (size_t i = 1; i < set.size(); ++i) {
      if ((set[i].revents & (POLLIN | POLLERR)) != 0) callback_->OnUdpDataIn(set[i].fd);
      if ((set[i].revents & POLLOUT) != 0) callback_->OnUdpWritable(set[i].fd);
    }
  }
}

}  // namespace net
