/*
 * Connects the stream socket interface to the connection manager, which knows a connection by its
 * descriptor and reports events through static callbacks. connectTo gives the manager a
 * SocketHandle as context; each Impl callback turns that context back into a handle and posts the
 * matching did method to the socket's loop, where the delegate is told. The callbacks therefore
 * never touch the socket on the thread they arrive on. RegisterConnectionCallbacks has to run
 * before these events can reach a socket.
 */
#include "vpn/tunnel/korvane_ts_tcp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/logging.h"
#include "vpn/connection/nw_tcp_connection_manager.h"
#include "vpn/tunnel/tunnel_log.h"
#include "vpn/udp/udp_session.h"
#include "vpn/vpn_data.h"
#include "vpn/vpn_handoffs.h"

namespace net {

namespace {

// What the manager hands back with each callback.
struct SocketHandle {
  // Weak, so a context still held by the manager does not keep the socket alive; AsynCall drops
  // events that arrive after its end.
  std::weak_ptr<KorvaneTSTcpSocket> socket;
  // Kept by the connection layer's threads: valid after the loop is gone.
  std::shared_ptr<base::SingleThreadTaskRunner> loop;
};

// The cast is right only because connectTo passes a SocketHandle as context; any other type here
// would be misread. A null context gives null, and the callbacks then ignore the event.
const SocketHandle* HandleOf(const std::shared_ptr<void>& context) {
  return static_cast<const SocketHandle*>(context.get());
}

// Atomic for the pointer alone. The factory is not owned, so whoever sets it must keep it alive
// while it can be fetched.
std::atomic<AdaptSocketFactory*> g_factory{nullptr};

}  // namespace

std::shared_ptr<KorvaneTSTcpSocket> KorvaneTSTcpSocket::Create(base::MessageLoop* loop,
                                                               NWTCPConnectionManager* manager) {
  // The socket must be owned by a shared_ptr, since connectTo calls shared_from_this.
  return std::shared_ptr<KorvaneTSTcpSocket>(new KorvaneTSTcpSocket(loop, manager));
}

KorvaneTSTcpSocket::KorvaneTSTcpSocket(base::MessageLoop* loop, NWTCPConnectionManager* manager)
    : loop_(loop), manager_(manager) {}

KorvaneTSTcpSocket::~KorvaneTSTcpSocket() { VPN_DEBUG_LOG("KorvaneTSTcpSocket::~KorvaneTSTcpSocket", ""); }

NWTCPConnectionManager* KorvaneTSTcpSocket::manager() const {
  // A manager given at construction wins; otherwise the shared instance is looked up on each call.
  return manager_ ? manager_ : NWTCPConnectionManager::GetInstance();
}

void KorvaneTSTcpSocket::connectTo(const std::string& host, uint16_t port) {
  VPN_DEBUG_LOG("KorvaneTSTcpSocket::connectTo", "%s :%u", host.c_str(), port);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // A text that is not a strict dotted quad names 255.255.255.255.
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    address.sin_addr.s_addr = INADDR_NONE;
  }
  auto handle = std::make_shared<SocketHandle>();
  handle->socket = std::static_pointer_cast<KorvaneTSTcpSocket>(shared_from_this());
  // The runner is taken now, while the loop exists, so that callbacks need not touch loop_ later.
  handle->loop = loop_->task_runner();
  fd_ = manager()->ConnectTo(reinterpret_cast<const sockaddr*>(&address), sizeof(address), handle);
  // A result of zero or less means that no connection was started. fd_ keeps that value, which
  // turns disconnect and forceDisconnect into no-ops, and host_ and port_ stay as they were.
  if (fd_ <= 0) {
    // Reaches the adapter socket on a later task, never inside this call.
    didDisConnectWithImpl(fd_, handle);
    return;
  }
  host_ = host;
  port_ = port;
  VPN_DEBUG_LOG("KorvaneTSTcpSocket::connectTo", " ok fd= %d host= %s:%u", fd_, host_.c_str(),
                port_);
}

void KorvaneTSTcpSocket::disconnect() {
  VPN_DEBUG_LOG("KorvaneTSTcpSocket::disconnect", "fd=%d", fd_);
  if (fd_ > 0) manager()->DisConnect(fd_);
}

void KorvaneTSTcpSocket::forceDisconnect() {
  VPN_DEBUG_LOG("KorvaneTSTcpSocket::forceDisconnect", "fd=%d", fd_);
  if (fd_ > 0) manager()->ForceDisConnect(fd_);
}

int32_t KorvaneTSTcpSocket::write(std::shared_ptr<VpnData> data) {
  const int32_t length = data ? static_cast<int32_t>(data->length()) : 0;
  VPN_DEBUG_LOG("KorvaneTSTcpSocket::write", "fd=%d dataCnt=%d", fd_, length);
  // The block is handed to the manager and not freed here. At least one byte is requested because
  // malloc(0) may return null.
  char* block = static_cast<char*>(malloc(length > 0 ? length : 1));
  if (length > 0) memcpy(block, data->data(), length);
  manager()->Write(fd_, block, length);
  // The count handed to the manager, not the count sent; completion is reported later through
  // didWriteImpl.
  return length;
}

void KorvaneTSTcpSocket::readData() {
  VPN_DEBUG_LOG("KorvaneTSTcpSocket::readData", "fd=%d", fd_);
  // The bytes do not come back from this call but through didReadImpl and then didRead.
  manager()->ReadAtLeastOneByte(fd_);
}

void KorvaneTSTcpSocket::didConnectWith() {
  VPN_DEBUG_LOG("KorvaneTSTcpSocket::didConnectWith", "fd=%d", fd_);
  // The delegate can be gone by the time the task runs, as the adapter socket clears it in its
  // destructor.
  if (delegate_) delegate_->didConnectWith(this);
}

void KorvaneTSTcpSocket::didDisConnectWith() {
  VPN_DEBUG_LOG("KorvaneTSTcpSocket::didDisConnectWith", "fd=%d", fd_);
  if (delegate_) delegate_->didDisconnectWith(this);
}

void KorvaneTSTcpSocket::didRead(std::shared_ptr<VpnData> data) {
  // Needs non-null data, which didReadImpl guarantees by always creating a VpnData.
  VPN_DEBUG_LOG("KorvaneTSTcpSocket::didRead", "fd=%d dataCnt=%u", fd_, data->length());
  if (delegate_) delegate_->didRead(std::move(data), this);
}

void KorvaneTSTcpSocket::didWrite() {
  VPN_DEBUG_LOG("KorvaneTSTcpSocket::didWrite", "fd=%d", fd_);
  // The write callback carries no data, so the delegate gets null instead of the bytes it wrote.
  if (delegate_) delegate_->didWrite(nullptr, this);
}

void KorvaneTSTcpSocket::didConnecteWithImpl(int fd, const std::shared_ptr<void>& context) {
  VPN_DEBUG_LOG("KorvaneTSTcpSocket::didConnecteWithImpl", "fd=%d", fd);
  if (const SocketHandle* h = HandleOf(context)) {
    // Counted before posting, so events whose socket has already gone are included.
    CountCallbackHandoff();
    AsynCall(h->loop, h->socket, &KorvaneTSTcpSocket::didConnectWith);
  }
}

// Also called straight from connectTo when no connection was started; fd is used only for the log.
void KorvaneTSTcpSocket::didDisConnectWithImpl(int fd, const std::shared_ptr<void>& context) {
  VPN_DEBUG_LOG("KorvaneTSTcpSocket::didDisConnectWithImpl", "fd=%d", fd);
  if (const SocketHandle* h = HandleOf(context)) {
    CountCallbackHandoff();
    AsynCall(h->loop, h->socket, &KorvaneTSTcpSocket::didDisConnectWith);
  }
}

void KorvaneTSTcpSocket::didReadImpl(int fd, const char* data, int length,
                                     const std::shared_ptr<void>& context) {
  VPN_DEBUG_LOG("KorvaneTSTcpSocket::didReadImpl", "fd=%d", fd);
  if (const SocketHandle* h = HandleOf(context)) {
    CountCallbackHandoff();
    // The bytes are taken over before posting, because the task runs after this callback has
    // returned and the manager's buffer may have been reused by then.
    auto copy = std::make_shared<VpnData>(data, static_cast<uint32_t>(length), true);
    AsynCall(h->loop, h->socket, &KorvaneTSTcpSocket::didRead, std::move(copy));
  }
}

void KorvaneTSTcpSocket::didWriteImpl(int fd, const std::shared_ptr<void>& context) {
  VPN_DEBUG_LOG("KorvaneTSTcpSocket::didWriteImpl", "fd=%d", fd);
  if (const SocketHandle* h = HandleOf(context)) {
    CountCallbackHandoff();
    AsynCall(h->loop, h->socket, &KorvaneTSTcpSocket::didWrite);
  }
}

void RegisterConnectionCallbacks() {
  // One table serves both TCP and UDP. It is filled completely before being installed, so no event
  // meets a half-set table.
  NWTCPConnectionDelegate d;
  d.on_connected = &KorvaneTSTcpSocket::didConnecteWithImpl;
  d.on_disconnected = &KorvaneTSTcpSocket::didDisConnectWithImpl;
  d.on_read = &KorvaneTSTcpSocket::didReadImpl;
  d.on_write = &KorvaneTSTcpSocket::didWriteImpl;
  d.on_udp_receive = &UdpSession::didUdpReceiveImpl;
  d.on_udp_disconnected = &UdpSession::didUdpDisconnectImpl;
  SetNWTCPConnectionDelegate(d);
}

std::shared_ptr<TCPStreamSocket> AdaptSocketFactory::Create(base::MessageLoop* loop) {
  return KorvaneTSTcpSocket::Create(loop);
}

// Null until a factory has been set, so callers have to test the result.
AdaptSocketFactory* GetDefaultAdaptSocketFactory() { return g_factory.load(); }

void SetDefaultAdaptSocketFactory(AdaptSocketFactory* factory) { g_factory.store(factory); }

}  // namespace net
