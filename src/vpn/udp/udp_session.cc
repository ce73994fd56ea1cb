/*
 * Relays one UDP flow between its socket in the user-space stack and its remote connection. Device
 * packets enter through PutStackDataIn, come out of the stack in ReadStackSocket and go to the
 * connection manager; replies arrive on the manager's threads, are posted to the tunnel loop and
 * are sent back through the stack socket. Byte counters for both directions drive the idle check.
 * Closing takes two steps: the session asks for its connection to be destroyed, and only the
 * connection's own report lets the session manager remove it.
 */
#include "vpn/udp/udp_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "base/bind.h"
#include "base/logging.h"
#include "base/message_loop.h"
#include "vpn/connection/nw_tcp_connection_manager.h"
#include "vpn/tunnel/tcp_stream_socket.h"
#include "vpn/tunnel/tunnel_log.h"
#include "vpn/udp/udp_session_manager.h"
#include "vpn/vpn_data.h"
#include "vpn/vpn_handoffs.h"

namespace net {

namespace {

// What the connection manager hands back with each callback.
struct SessionHandle {
  // Weak, so a context still held by the connection layer does not keep the session alive, and a
  // late callback finds nothing to call.
  std::weak_ptr<UdpSession> session;
  // Kept by the connection layer's threads: valid after the loop is gone.
  std::shared_ptr<base::SingleThreadTaskRunner> loop;
};

}  // namespace

UdpSession::UdpSession(const FlowSession& key, UdpSessionManager* manager,
                       base::MessageLoop* loop, NWTCPConnectionManager* connections)
    : key_(key), manager_(manager), loop_(loop), connections_(connections) {}

UdpSession::~UdpSession() {
  VPN_DEBUG_LOG("UdpSession::~UdpSession", " id= %d", korvane_fd_);
  idle_timer_.reset();
}

// Needs the session to be owned by a shared_ptr already, since weak_from_this would otherwise give
// an empty reference and callbacks would be lost. That is why this is not done in the constructor.
int32_t UdpSession::CreateKorvaneSocket() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(key_.dest_port()));
  inet_pton(AF_INET, key_.dest_host().c_str(), &address.sin_addr);
  auto handle = std::make_shared<SessionHandle>();
  handle->session = weak_from_this();
  handle->loop = loop_->task_runner();
  korvane_fd_ = connections_->CreateUdpSession(reinterpret_cast<const sockaddr*>(&address),
                                              sizeof(address), handle);
  return korvane_fd_;
}

bool UdpSession::CreateStackUdpSocket(int32_t fd) {
  stack_socket_.reset(StackUdpSocket::CreateSocket(fd, this, key_));
  return stack_socket_ != nullptr;
}

void UdpSession::PutStackDataIn(const std::shared_ptr<VpnData>& packet) {
  // Counts the whole packet with its headers, whereas rx_cnt_ counts payload only. The idle check
  // just compares both with zero, so the difference does not matter there.
  tx_cnt_ += packet->length();
  if (stack_socket_) stack_socket_->WriteDataIn(packet);
}

void UdpSession::ReadStackSocket(int32_t, std::shared_ptr<VpnData> data, const std::string&,
                                 uint16_t) {
  const uint32_t length = data ? data->length() : 0;
  // malloc(0) may return null, so an empty datagram still gets a one-byte block and is passed on
  // with length 0. The block is not freed here.
  char* block = static_cast<char*>(malloc(length ? length : 1));
  if (length) memcpy(block, data->data(), length);
  connections_->UdpWrite(korvane_fd_, block, static_cast<int>(length));
  // The timer starts with the first datagram that comes out of the stack, not when the session is
  // created.
  if (!idle_timer_) {
    VPN_DEBUG_LOG("UdpSession::ReadStackSocket", "start udp socket close timer, korvane_fd=%d",
                  korvane_fd_);
    StartIdleCheckTimer();
  }
}

void UdpSession::StartIdleCheckTimer() {
  CHECK_TUNNEL_LOOP(loop_);
  if (idle_timer_) return;
  idle_timer_ = std::make_unique<base::RepeatingTimer>();
  // The timer belongs to the session, so a strong reference in its callback would form a cycle.
  // Locking it keeps the session alive while the check runs.
  std::weak_ptr<UdpSession> self = weak_from_this();
  idle_timer_->Start(FROM_HERE, UdpSessionManager::idle_period(),
                     base::BindRepeating(
                         [](std::weak_ptr<UdpSession> w) {
                           if (auto s = w.lock()) s->CheckIdleTimer();
                         },
                         self));
}

void UdpSession::CheckIdleTimer() {
  VPN_DEBUG_LOG("UdpSession::CheckIdleTimer", "korvane_fd=%d tx=%u rx=%u", korvane_fd_, tx_cnt_,
                rx_cnt_);
  // Closes only after a full period without traffic. With the default 300 s, a last packet at 10 s
  // makes the check at 300 s reset the counters, and the check at 600 s closes the session.
  const bool silent = tx_cnt_ == 0 && rx_cnt_ == 0;
  tx_cnt_ = rx_cnt_ = 0;
  if (silent) {
    LOG(INFO) << "udp socket close timer timeout, close udp socket, korvane_fd=" << korvane_fd_;
    disConnect(kCauseIdle);
  }
}

void UdpSession::didReadHandle(std::shared_ptr<VpnData> payload) {
  VPN_DEBUG_LOG("UdpSession::didReadHandle", "korvane_fd=%d len=%u %s", korvane_fd_,
                payload->length(), key_.description().c_str());
  // Replies can still be queued on the loop after the stack side has closed; they are dropped and
  // not counted.
  if (stack_socket_closed_ || !stack_socket_) return;
  stack_socket_->SendData(payload);
  rx_cnt_ += payload->length();
}

// Usually runs twice. A local close destroys the connection and the stack socket but leaves the
// session registered; the later kCauseConnectionGone call then reports it to the manager. If the
// connection ends first, a single call does both, and repeated reports of its end return early.
void UdpSession::disConnect(int32_t cause) {
  VPN_DEBUG_LOG("UdpSession::disConnect", "korvane_fd=%d %s cause=%d", korvane_fd_,
                key_.description().c_str(), cause);
  idle_timer_.reset();
  if (cause == kCauseConnectionGone) {
    if (closed_by_connection_) return;
    closed_by_connection_ = true;
  } else {
    connections_->DestroyUdpSession(korvane_fd_);
  }
  if (!stack_socket_closed_) {
    stack_socket_.reset();
    stack_socket_closed_ = true;
  }
  if (closed_by_connection_) manager_->HandleClose(key_);
}

void UdpSession::didUdpReceiveImpl(int, const char* data, int length,
                                   const std::shared_ptr<void>& context) {
  const auto* handle = static_cast<const SessionHandle*>(context.get());
  if (!handle) return;
  // The bytes are copied before returning because the work happens later on the loop. This runs on
  // a connection thread, so it touches only the handle and no session members.
  auto payload = std::make_shared<VpnData>(data, static_cast<uint32_t>(length), true);
  CountCallbackHandoff();
  AsynCall(handle->loop, handle->session, &UdpSession::didReadHandle, std::move(payload));
}

void UdpSession::didUdpDisconnectImpl(int, const std::shared_ptr<void>& context) {
  const auto* handle = static_cast<const SessionHandle*>(context.get());
  if (!handle) return;
  CountCallbackHandoff();
  AsynCall(handle->loop, handle->session, &UdpSession::disConnect, kCauseConnectionGone);
}

}  // namespace net
