/*
 * Keeps one TCP link to the relay and moves framed messages over it both ways. The link, the
 * parser and the socket writes belong to the control loop. A sending thread builds a message,
 * collects it in its own send slot and hands finished lists to the control loop through a ring,
 * without a lock. A send pass opens the link when there is none, and lists left unsent by a broken
 * link wait for the next one. Incoming bytes go through the reassembler, and its messages are
 * dispatched by type. Periodic pings close a link that has gone quiet.
 */
#include "server/ryl_relay_ctrl.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/bind.h"
#include "base/logging.h"
#include "base/message_loop.h"
#include "base/waitable_event.h"
#include "engine/module_thread_manager.h"
#include "engine/registered_parameters.h"
#include "epoll/epoll_loop.h"
#include "quic/core/framed_record.h"
#include "epoll/epoll_loop_thread_pool.h"
#include "epoll/epoll_module.h"
#include "quic/core/ip_address_number.h"
#include "server/gateway_relay_config.h"
#include "server/relay_message.h"
#include "transport/ryl_quic_socket_system.h"

namespace oxa {
namespace param {

// The object is made on first use and never deleted, so the reference stays valid during static
// destruction too.
Int32Parameter& system_relay_keepalive_period() {
  static Int32Parameter* const parameter =
      new Int32Parameter("system", "relay_keepalive_period", 240, nullptr, 1, 3600);
  return *parameter;
}
// Calling the accessor from a static initializer creates the parameter at program start. Without
// this it would not exist until StartKeepAliveTimer first asked for its value.
[[maybe_unused]] static const bool registered_relay_keepalive_period =
    (system_relay_keepalive_period(), true);

}  // namespace param
}  // namespace oxa

namespace net {

namespace {

// Waits for a non-blocking connect to finish; 0 or the socket error.
int WaitConnected(int sock) {
  // The deadline is fixed once, so a poll that is interrupted by signals and started again cannot
  // stretch the total wait.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(kRelayConnectTimeoutMs);
  while (true) {
    // The cast drops fractions of a millisecond: with 0.4 ms left the count is 0 and the wait ends
    // as a timeout. This also keeps a negative value, which poll takes as an endless wait, from
    // reaching it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return ETIMEDOUT;
    pollfd p{sock, POLLOUT, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ETIMEDOUT;
    int error = 0;
    socklen_t len = sizeof(error);
    // A failed connect makes the socket ready as well, so POLLOUT alone proves nothing. SO_ERROR
    // holds the real outcome, with 0 for an established connection.
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
    return error;
  }
}

}  // namespace

RelayPacket::~RelayPacket() {
  // Key bytes are wiped before the vector gives its memory back to the heap. A plain memset here
  // could be optimized away because nothing reads the buffer afterwards.
  if (secret && !bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

RylRelayCtrl::RylRelayCtrl(RylQuicSocketSystem* system)
    : mode_name_(system->GetModeName()),
      work_mode_(system->WorkMode()),
      ctrl_loop_(oxa::GetModuleLoop(oxa::MODULE_IO)),
      reassembler_(this) {
  if (tls_key_create(&tls_key_, nullptr) != 0) {
    // Start-up only: without the key no thread can find its send slot.
    fprintf(stderr, "ryl_relay_thread_local_init failed\n");
    exit(1);
  }
  CHECK(ctrl_loop_) << "RylRelayCtrl: module threads not started";
  interface_log_ = std::make_unique<oxa::LogItem>(0, mode_name_, "relay_interface_log", 1);
  // The epoll callback gets a raw pointer to this member, so it must outlive any callback still
  // under way; the destructor waits for that. The weak pointer inside lets a late event find out
  // that the controller is gone.
  context_ = EventContext{kRelayContextMagic, weak_factory_.GetWeakPtr(), ctrl_loop_};
  static const int32_t kTypes[] = {oxa::STATISTIC_RELAY_STATUS, oxa::STATISTIC_RELAY};
  oxa::ReportControl::GetInstance()->RegisterReporter(this, 2, kTypes);
  // Until the relay's registration answer overwrites the block, each capability counts as present,
  // so SendRelayNotifyMsg does not hold messages back before that answer.
  capability_.fill(1);
}

RylRelayCtrl::~RylRelayCtrl() {
  // Closing, stopping the timer and invalidating the weak pointers happen in one task on the
  // control thread. Tasks queued there check their weak pointer on that same thread, so none can
  // be halfway through this object when it becomes invalid.
  RunOnCtrlThread([this] {
    CloseOnCtrlThread();
    keep_alive_timer_.reset();
    weak_factory_.InvalidateWeakPtrs();
  });
  if (ever_connected_) {
    // Reports the loop took before the registration went may still be on
    // their way to the context; let them pass before it goes.
    EpollLoopThreadPool* pool = EpollLoopThreadPool::GetInstance();
    // Each loop signals once it has worked off the tasks queued before this one. The destructor
    // must therefore not run on either of these two loops, or it would wait for itself.
    for (base::MessageLoop* loop : {pool->receive_loop(), pool->default_loop()}) {
      base::WaitableEvent done;
      loop->PostTask(FROM_HERE, base::BindOnce([](base::WaitableEvent* e) { e->Signal(); }, &done));
      done.Wait();
    }
    // The callbacks that were let through may have posted events to the control loop. The empty
    // task waits behind them when the destructor runs on another thread.
    RunOnCtrlThread([] {});
  }
  // Lists that were never sent are freed here, and with them their packets, whose destructor wipes
  // keys. Ring entries already sent are null, which delete accepts.
  for (SendSlot& slot : slots_) {
    for (auto& entry : slot.ring) delete entry.load();
    delete slot.current;
  }
  tls_key_delete(&tls_key_);
}

void RylRelayCtrl::PostToCtrlThread(const char* name, std::function<void()> task) {
  // The weak pointer is tested when the task runs, not when it is posted. A task may therefore
  // capture the raw this pointer: it is skipped once the controller has been torn down.
  ctrl_loop_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION(name),
                       base::BindOnce([](base::WeakPtr<RylRelayCtrl> self,
                                         std::function<void()> t) {
                         if (self) t();
                       }, weak_factory_.GetWeakPtr(), std::move(task)));
}

void RylRelayCtrl::RunOnCtrlThread(std::function<void()> task) {
  // On the control thread the task must run directly, because waiting for a task queued on the own
  // loop would never end.
  if (base::MessageLoop::current() == ctrl_loop_) {
    task();
    return;
  }
  base::WaitableEvent done;
  // Passing addresses of locals is sound because this function does not return before the event is
  // signalled.
  ctrl_loop_->PostTask(FROM_HERE, base::BindOnce([](std::function<void()>* t, base::WaitableEvent* e) {
    (*t)();
    e->Signal();
  }, &task, &done));
  done.Wait();
}

const char* RylRelayCtrl::GetMsgName(uint32_t type) { return GetRelayMsgName(type); }

// ---------------------------------------------------------------- connection

int32_t RylRelayCtrl::Connect() {
  int32_t result = -1;
  RunOnCtrlThread([this, &result] { result = ConnectOnCtrlThread(); });
  return result;
}

// Returns 0 and hands the caller a connected socket, or returns -1 with the socket closed again.
// The address text and endpoint are written before the connect, so they can change even when the
// call fails.
int32_t RylRelayCtrl::OpenSocket(int* out, std::string* address_text, IPEndPoint* endpoint) {
  GatewayRelayConfig config = GetGatewayRelayConfig();
  IPAddressNumber number;
  int64_t port = RelayPortOf(config);
  if (config.relay_address.empty() || !ParseIPLiteralToNumber(config.relay_address, &number)) {
    LOG(ERROR) << "RylRelayCtrl::Connect: bad relay address \"" << config.relay_address << "\"";
    return -1;
  }
  // The port is still 64 bits wide here and must be checked before the cast to 16 bits. Otherwise
  // 70000 would quietly turn into port 4464.
  if (port < 1 || port > 65535) {
    LOG(ERROR) << "RylRelayCtrl::Connect: relay port " << port << " outside 1 to 65535";
    return -1;
  }
  *address_text = config.relay_address;
  *endpoint = IPEndPoint(number, static_cast<uint16_t>(port));
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (sock < 0) {
    LOG(ERROR) << "Create relay node socket failed!";
    return -1;
  }
  sockaddr_storage raw;
  socklen_t raw_len = sizeof(raw);
  if (!endpoint->ToSockAddr(reinterpret_cast<sockaddr*>(&raw), &raw_len)) {
    LOG(ERROR) << "Convert sockaddr failed!";
    close(sock);
    return -1;
  }
  // Buffer sizes are set before connect because TCP agrees on its window scale during the
  // handshake; a larger receive buffer set later could not be used in full.
  int size = kRelaySocketBufferSize;
  if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) != 0 ||
      setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0) {
    LOG(ERROR) << "Failed to set socket recv size";
    close(sock);
    return -1;
  }
  int one = 1;
  // Turns off Nagle's algorithm so that small control messages are not held back while earlier
  // data awaits its acknowledgement. The result is ignored because the link works without the
  // option, only with more delay.
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  int error = 0;
  if (connect(sock, reinterpret_cast<sockaddr*>(&raw), raw_len) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect. The control thread then blocks
    // in WaitConnected for up to kRelayConnectTimeoutMs, and queued lists are not written
    // meanwhile.
    error = errno == EINPROGRESS ? WaitConnected(sock) : errno;
  }
  if (error != 0) {
    LOG(ERROR) << "socket connect failed,relay ip:" << config.relay_address << " port " << port
               << " error " << strerror(error);
    close(sock);
    return -1;
  }
  *out = sock;
  return 0;
}

// Opens the link if there is none and otherwise keeps the existing socket and only renews its
// registration. Both cases end with the gateway and its hosts being registered again at the relay.
int32_t RylRelayCtrl::ConnectOnCtrlThread() {
  const bool repeated = connected();
  if (!repeated) {
    int sock = -1;
    if (OpenSocket(&sock, &relay_text_, &relay_endpoint_) != 0) return -1;
    sock_ = sock;
    // Two numbers describe the link: sock_ is the kernel socket used for recv, send and close,
    // while fd_ is the pool's number for it, used with the epoll functions and to tell connections
    // apart. They must not be swapped.
    fd_.store(EpollLoopThreadPool::GetInstance()->AddExternalSocket(sock));
    ever_connected_ = true;
    // The new link starts with a clean count, or pings left unanswered on the old one could make
    // SendPing close it at once.
    unanswered_pings_ = 0;
    ReportConnected();
  }
  // A repeated connect replaces the loop's record and poll entry.
  int32_t fd = fd_.load();
  oxa::UpdateEpollFd(true, fd, relay_endpoint_);
  oxa::RegisterEpollCallback(0, fd, &context_, true, &RylRelayCtrl::EpollEventHander);
  LOG(INFO) << "Relay tcp connection on " << relay_text_ << " fd=" << fd;
  // The new registration watches reading only, and a report that came while
  // the record was replaced found no callback: a writable report runs a pass
  // that resumes any blocked list.
  if (repeated) oxa::ObserveEpollFd(fd, false, true);
  // The timer is made on the first successful connect and kept over later reconnects, so it is
  // started once. Pings therefore go on while the link is down.
  if (!keep_alive_timer_) {
    keep_alive_timer_ = std::make_unique<base::RepeatingTimer>();
    ctrl_loop_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("RylRelayCtrl::StartKeepAliveTimer"),
                         base::BindOnce(&RylRelayCtrl::StartKeepAliveTimer,
                                        weak_factory_.GetWeakPtr()));
  }
  // The gateway's registration is posted ahead of the hosts', and the loop runs them in that
  // order. When SendBufferredPacket is the caller, lists already waiting go out first, since these
  // tasks run only after its pass.
  ctrl_loop_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("RylRelayCtrl::SendGateWayRegisterRequest"),
                       base::BindOnce(&RylRelayCtrl::SendGateWayRegisterRequest,
                                      weak_factory_.GetWeakPtr()));
  ctrl_loop_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("RylRelayCtrl::ReRegisterAllHostID"),
                       base::BindOnce(&RylRelayCtrl::ReRegisterAllHostID,
                                      weak_factory_.GetWeakPtr()));
  return 0;
}

void RylRelayCtrl::Close() {
  RunOnCtrlThread([this] { CloseOnCtrlThread(); });
}

void RylRelayCtrl::CloseOnCtrlThread() {
  // Closing without an open link is allowed: the block below is skipped and only the parser and
  // write offsets are reset.
  int32_t fd = fd_.load();
  LOG(INFO) << "Relay tcp connection is closed for fd " << fd;
  if (fd >= 0) {
    // Record, pair, then the socket: once the number is free again, nothing
    // refers to it any more.
    oxa::UpdateEpollFd(false, fd, relay_endpoint_);
    EpollLoopThreadPool::GetInstance()->ClearSystemSocketMapping(fd);
    close(sock_);
    sock_ = -1;
    fd_.store(-1);
    // The status is read from the connection state, so it must be reported after fd_ has been set
    // to -1; earlier it would still say connected.
    ReportConnected();
  }
  // The next connection starts at a message boundary both ways: nothing half
  // received survives, and a half-written message is sent again whole.
  reassembler_.Reset();
  // Only the front message of a slot's oldest list can be half written, because WriteList removes
  // finished messages and goes on in order. If 40 of its 100 bytes were sent, setting written to 0
  // makes the next link carry all 100.
  for (SendSlot& slot : slots_) {
    uint32_t r = slot.read.load(std::memory_order_relaxed);
    if (r == slot.write.load(std::memory_order_acquire)) continue;
    RelayPacketList* list = slot.ring[r].load(std::memory_order_acquire);
    if (list && !list->empty()) list->front()->written = 0;
  }
}

void RylRelayCtrl::ReportConnected() { DoReport(oxa::STATISTIC_RELAY_STATUS); }

void RylRelayCtrl::EpollEventHander(int32_t fd, IPEndPoint /*local*/, int32_t event,
                                    void* context) {
  // Runs outside the control thread, so it touches nothing but the context and posts the event on.
  // The bound weak pointer drops the event if the controller is gone by then.
  auto* ctx = static_cast<EventContext*>(context);
  if (ctx == nullptr || ctx->magic != kRelayContextMagic) {
    LOG(ERROR) << "RylRelayCtrl::EpollEventHander magic check error";
    return;
  }
  ctx->ctrl_loop->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("RylRelayCtrl::EpollEventHander"),
                           base::BindOnce(&RylRelayCtrl::OnEpollEvent, ctx->owner, fd, event));
}

void RylRelayCtrl::OnEpollEvent(int32_t fd, int32_t event) {
  // A report for a connection closed since is not this connection's.
  if (fd != fd_.load()) return;
  switch (event) {
    case kSocketEventData:
      VLOG(1) << "RylRelay::EpollEventHander EPOLL_EVT_IN ,fd=" << fd;
      ProcessRelaySocketDataIn(fd);
      break;
    case kSocketEventCanWrite:
      VLOG(1) << "RylRelay::EpollEventHander EPOLL_EVT_OUT,fd=" << fd;
      // A writable socket resumes the pass that stopped on a full socket buffer. The number taken
      // from the counter is used for logging only.
      SendBufferredPacket(send_trigger_count_.fetch_add(1) + 1);
      break;
    case kSocketEventError:
      LOG(INFO) << "RylRelay::EpollEventHander EPOLL ERROR,fd is " << fd;
      // An error event only closes the link. The next send pass, at the latest one caused by a
      // ping, opens a new one.
      CloseOnCtrlThread();
      break;
    default:
      break;
  }
}

// ------------------------------------------------------------------- receive

bool RylRelayCtrl::ProcessRelaySocketDataIn(int32_t fd) {
  if (fd != fd_.load()) return true;
  bool closed = false;
  bool got_bytes = false;
  // A chunk is allocated again only once the last one went to the
  // reassembler: the read that ends the loop (EAGAIN) costs none.
  std::unique_ptr<char[]> chunk;
  // Reads until the socket has nothing left, so parsing starts only after all bytes at hand have
  // been passed to the reassembler.
  while (true) {
    if (!chunk) chunk = std::make_unique<char[]>(kRelayReadChunkSize);
    ssize_t n = recv(sock_, chunk.get(), kRelayReadChunkSize, 0);
    if (n > 0) {
      got_bytes = true;
      Count(kTcpRxSize, static_cast<uint64_t>(n));
      VLOG(1) << "RylRelayCtrl::ProcessRelaySocketDataIn fd receied packet size " << n << " on"
              << mode_name_;
      // Moving the chunk hands its memory to the reassembler without a copy and leaves the pointer
      // null, which makes the next turn allocate a new one.
      reassembler_.put_data_in(std::move(chunk), static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // 0: the relay closed the link; anything else: the link is broken. What
    // was read before is still handed on.
    LOG(INFO) << "RylRelayCtrl::ProcessRelaySocketDataIn fd " << fd
              << (n == 0 ? " closed by the relay" : " read error ") << (n == 0 ? "" : strerror(errno));
    closed = true;
    break;
  }
  // Any bytes from the relay answer the pings sent so far.
  if (got_bytes) unanswered_pings_ = 0;
  while (reassembler_.doParse(0)) {
    Count(kTcpRxPackages, 1);
    // A handler may have closed the link; its remaining bytes are gone.
    if (fd != fd_.load()) break;
  }
  // Runs also after the relay closed the link, so that data which arrived before the end still
  // goes on.
  SendRelayBufferDataToQuic();
  // Handlers and the hand-over above can close the link or replace it. Going on with the old
  // number would then close or re-arm the wrong connection.
  if (fd != fd_.load()) return true;
  if (closed) {
    CloseOnCtrlThread();
  } else {
    // Reading is asked for again only after this pass, and only on a link that stays open.
    oxa::ObserveEpollFd(fd, true, false);
  }
  return true;
}

// Dispatches one message by type. The message comes as a pointer to its owning pointer so that the
// data and control indication handlers can take it over; the other handlers only read it. Answers
// too short for their layout are dropped and still return true.
bool RylRelayCtrl::ProcessAndForwardPacket(std::unique_ptr<RelayMessage>* message,
                                           int32_t /*arg*/) {
  RelayMessage& m = **message;
  uint8_t type = m.type();
  // Data messages are left out of the interface log, which would otherwise get a line for each of
  // them.
  if (type != RYL_RELAY_MSG_DATA_STREAM_IND && type != RYL_RELAY_MSG_DATA_GRAM_IND) {
    LOGITEM_PRINTF_FROM_TO(*interface_log_, "Relay", "RelayCtrl", "Receive Relay message %s",
                           GetMsgName(type));
  }
  switch (type) {
    // Nothing is left to do for these. A pong has already done its work by arriving, since
    // received bytes reset the ping count in ProcessRelaySocketDataIn.
    case RYL_RELAY_MSG_UNREGI_RESP:
    case RYL_RELAY_MSG_PONG:
      return true;
    case RYL_RELAY_MSG_UPDATE_SEND_HOP_RESP:
    case RYL_RELAY_MSG_UPDATE_RECV_HOP_RESP:
    // The three answers share one layout of host and result, so one reader serves them, and they
    // are only logged.
    case RYL_RELAY_MSG_SET_CURRENT_KEY_RESP: {
      RelayAnswer answer;
      if (!ReadRelayAnswer(m, &answer)) {
        LOG(ERROR) << "RylRelayCtrl: " << GetMsgName(type) << " of " << m.payload_length()
                   << " payload bytes is shorter than its layout, dropped";
        return true;
      }
      if (type == RYL_RELAY_MSG_UPDATE_SEND_HOP_RESP) {
        LOG(INFO) << "RylRelayCtrl::OnRelayUpdateNextSendHopResp host_id=" << answer.host_id
                  << " result=" << answer.result;
      } else if (type == RYL_RELAY_MSG_UPDATE_RECV_HOP_RESP) {
        LOG(INFO) << "RylRelayCtrl::OnRelayUpdateNextRecvHopResp host_id=" << answer.host_id
                  << " result=" << answer.result;
      } else if (answer.result != 0) {
        LOG(INFO) << "RylRelayCtrl::OnRelaySetCurrentKeyResp, set failed. host_id="
                  << answer.host_id << " result=" << answer.result;
      } else {
        LOG(INFO) << "RylRelayCtrl::OnRelaySetCurrentKeyResp, succeed, host_id=" << answer.host_id
                  << " result=" << answer.result;
      }
      return true;
    }
    case RYL_RELAY_MSG_GW_REGI_RESP: {
      RelayGwRegiResp answer;
      if (!ReadGwRegiResp(m, &answer)) {
        LOG(ERROR) << "RylRelayCtrl: " << GetMsgName(type) << " of " << m.payload_length()
                   << " payload bytes is shorter than its layout, dropped (the stored "
                      "capability block stays)";
        return true;
      }
      LOG(INFO) << "RylRelayCtrl::OnGateWayRegisterResp" << " result=" << answer.result;
      // Replaces the ones set by the constructor. SendRelayNotifyMsg reads this block on the
      // control thread too, so it needs no lock.
      memcpy(capability_.data(), answer.capability, kGatewayCapabilitySize);
      return true;
    }
    case RYL_RELAY_MSG_QUERY_HOST_RESP:
      return OnRelayQueryConnectionResponse(m);
    case RYL_RELAY_MSG_REGI_RESP:
      return OnRelayRegistrationResponse(m);
    case RYL_RELAY_MSG_ADD_NEW_KEY_RESP:
      return OnRelayAddNewKeyResp(m);
    case RYL_RELAY_MSG_SHUTDOWN_REQ:
      return OnRelayShutDownRequest(m);
    case RYL_RELAY_MSG_DATA_STREAM_IND:
    case RYL_RELAY_MSG_DATA_GRAM_IND:
      return OnRelayDataInd(message);
    case RYL_RELAY_MSG_CONTROL_INDICATIION:
      return OnRelayControlIndication(message);
    default:
      LOG(INFO) << "RylRelayCtrl::ProcessAndForwardPacket unknown message handle for message type "
                << GetMsgName(type);
      return true;
  }
}

// -------------------------------------------------------------------- writers

bool RylRelayCtrl::Queue(std::vector<uint8_t> message, bool holds_keys) {
  // True means the message was queued, not that it was sent; false means it was dropped because
  // the thread has no send slot. The writers below can be called on threads other than the control
  // thread for this reason.
  return AddPacketInfoList(std::make_unique<RelayPacket>(std::move(message), holds_keys));
}

void RylRelayCtrl::SendQueryConnectionRequest(uint32_t host_id, uint32_t transaction_id) {
  LOG(INFO) << "accessLog SendQueryConnectionRequest on" << mode_name_ << " hostId=" << host_id
            << " transaction_id:" << transaction_id;
  Queue(BuildQueryHostReq(host_id, transaction_id));
}

void RylRelayCtrl::SendRelayRegistrationRequest(uint32_t host_id) {
  std::vector<uint8_t> m = BuildRegiReq(host_id);
  // Built before logging so that the log shows the exact bytes, which are then moved into the
  // queue.
  LOG(INFO) << "accessLog SendRelayRegistrationRequest on" << mode_name_ << " hostId=" << host_id
            << " " << oxa::DumpMemoryForLog(m.data(), m.size());
  Queue(std::move(m));
}

void RylRelayCtrl::SendRelayUnregistrationRequest(uint32_t host_id) {
  std::vector<uint8_t> m = BuildUnregiReq(host_id);
  LOG(INFO) << "accessLog SendRelayUnregistrationRequest on" << mode_name_ << " hostId=" << host_id
            << " " << oxa::DumpMemoryForLog(m.data(), m.size());
  Queue(std::move(m));
}

void RylRelayCtrl::SendRelayShutDownRsp(uint32_t host_id) {
  LOG(INFO) << "RylRelayCtrl::SendRelayShutDownRsp on" << mode_name_ << " hostID:" << host_id;
  Queue(BuildShutdownResp(host_id));
}

void RylRelayCtrl::SendUpdateNextSendHopRequest(uint32_t host_id, uint64_t hop) {
  LOG(INFO) << "RylRelayCtrl::SendUpdateNextSendHopRequest hostId=" << host_id
            << " next_send_hop:" << hop;
  Queue(BuildUpdateSendHopReq(host_id, hop));
}

void RylRelayCtrl::SendUpdateNextRecvHopRequest(uint32_t host_id, uint64_t hop) {
  LOG(INFO) << "RylRelayCtrl::SendUpdateNextRecvHopRequest hostId=" << host_id
            << " next_recv_hop:" << hop;
  Queue(BuildUpdateRecvHopReq(host_id, hop));
}

void RylRelayCtrl::SendAddNewKeyRequest(uint32_t host_id, uint32_t transaction_id,
                                        uint32_t transport_key_length, uint32_t auth_key_length,
                                        const uint8_t* keys) {
  LOG(INFO) << "RylRelayCtrl::SendAddNewKeyRequest hostId=" << host_id
            << " transport_key_length:" << transport_key_length
            << " auth_key length:" << auth_key_length;
  std::vector<uint8_t> m =
      BuildAddNewKeyReq(host_id, transaction_id, transport_key_length, auth_key_length, keys);
  // An empty vector is the builder's sign that the lengths exceed a message; nothing is queued
  // then.
  if (m.empty()) {
    LOG(ERROR) << "RylRelayCtrl::SendAddNewKeyRequest key lengths do not fit a message, not sent";
    return;
  }
  // The flag marks the packet as holding keys, so its bytes are to be wiped when it is destroyed.
  // For the same reason the log above names only the lengths.
  Queue(std::move(m), true);
}

void RylRelayCtrl::SendSetCurrentKeyRequest(uint32_t host_id) {
  LOG(INFO) << "RylRelayCtrl::SendSetCurrentKeyRequest hostId=" << host_id;
  Queue(BuildSetCurrentKeyReq(host_id));
}

void RylRelayCtrl::SendControlIndication(uint32_t origin_host_id, uint32_t target_host_id,
                                         uint8_t indication_type, const uint8_t* data,
                                         size_t length) {
  LOG(INFO) << "accessLog SendControlIndication ,hostId=" << origin_host_id
            << " targetHostId=" << target_host_id << " type=" << static_cast<int>(indication_type);
  std::vector<uint8_t> m =
      BuildControlIndication(target_host_id, origin_host_id, indication_type, data, length);
  if (m.empty()) {
    LOG(ERROR) << "RylRelayCtrl::SendControlIndication , datalen =" << length
               << " does not fit a message, not sent";
    return;
  }
  // The logged header length is the data plus 9 bytes: 100 bytes of data show as 109.
  VLOG(1) << "RylRelayCtrl::SendControlIndication , datalen =" << length
          << " length in header=" << (length + 9);
  Queue(std::move(m));
}

int32_t RylRelayCtrl::SendData(RelayDataKind kind, uint32_t source_host_id,
                               uint32_t target_host_id, const uint8_t* data, size_t length) {
  std::vector<uint8_t> m;
  // Streams leave this at 0. For a datagram fetch_add returns the old value, so a counter at 7
  // moves to 8 and the datagram carries 8. One that is too long takes no number and the builder
  // returns an empty message.
  uint32_t seq = 0;
  if (kind == RelayDataKind::kStream) {
    m = BuildDataStreamInd(source_host_id, target_host_id, data, length);
  } else {
    // Taken only for a datagram that is sent, so the numbers have no gaps.
    if (length <= kRelayMaxPayload - kDataGramIndPayload) seq = datagram_seq_.fetch_add(1) + 1;
    m = BuildDataGramInd(source_host_id, target_host_id, seq, data, length);
  }
  if (m.empty()) {
    LOG(ERROR) << "RylRelayCtrl::SendData on" << mode_name_ << "hostId:targetId(" << source_host_id
               << ":" << target_host_id << ") len=" << length << " does not fit a message, dropped";
    return -1;
  }
  uint32_t count = sent_data_count_.fetch_add(1) + 1;
  VLOG(1) << "RylRelayCtrl::SendData on" << mode_name_ << "hostId:targetId(" << source_host_id
          << ":" << target_host_id << ") len=" << length << " data_seq=" << count;
  // Returns 0 once the message is queued. A later failure of the link is not reported to this
  // caller.
  return Queue(std::move(m)) ? 0 : -1;
}

void RylRelayCtrl::SendRelayNotifyMsg(const uint8_t* record, size_t length) {
  // The capability block is the relay control thread's; read it there.
  std::vector<uint8_t> copy(record, record + length);
  auto send = [this, copy = std::move(copy)] {
    // Without the capability the message is dropped silently, before the record is even parsed.
    if (capability_[kCapabilityNotify] == 0) return;
    std::string why;
    std::optional<RelayNotifyRecord> parsed = ParseRelayNotifyRecord(copy.data(), copy.size(), &why);
    if (!parsed) {
      LOG(ERROR) << "send notify relay msg refused: " << why << " (" << copy.size()
                 << " bytes given)";
      return;
    }
    LOG(INFO) << "send notify relay msg ,total cnt=" << parsed->item_count
              << " total size=" << parsed->total_size;
    for (const RelayNotifyItem& item : parsed->items) {
      LOG(INFO) << "send notify relay msg ,item type=" << item.type << " item len= " << item.length;
    }
    Queue(BuildRelayNotifyMsg(copy.data(), *parsed));
  };
  // On the control thread the message is queued at once and keeps its place among those queued
  // after it; from elsewhere it is posted.
  if (base::MessageLoop::current() == ctrl_loop_) {
    send();
  } else {
    PostToCtrlThread("RylRelayCtrl::SendRelayNotifyMsg", std::move(send));
  }
}

void RylRelayCtrl::SendGateWayRegisterRequest() {
  LOG(INFO) << "RylRelayCtrl::SendGateWayRegisterRequest on" << mode_name_;
  Queue(BuildGwRegiReq());
}

void RylRelayCtrl::SendPing() {
  // Checks the earlier pings before sending another. With a limit of 3, three ticks raise the
  // count from 0 to 3, and the fourth closes the link if no byte came in between.
  if (connected() && unanswered_pings_ >= kRelayMaxUnansweredPings) {
    LOG(ERROR) << "RylRelayCtrl: nothing received from the relay for " << unanswered_pings_
               << " pings, closing fd " << fd_.load();
    CloseOnCtrlThread();
  }
  // After a close no link exists and the ping is not counted, but it is still queued. Its send
  // pass finds no link and connects, so the timer also serves as the retry for a lost connection.
  if (connected()) ++unanswered_pings_;
  Queue(BuildPing());
}

// ------------------------------------------------------------------ send path

RylRelayCtrl::SendSlot* RylRelayCtrl::CurrentSlot() {
  // The slot is remembered per thread, so the search below runs only on a thread's first message.
  auto* slot = static_cast<SendSlot*>(tls_get_value(&tls_key_));
  if (slot != nullptr) return slot;
  base::MessageLoop* loop = base::MessageLoop::current();
  if (loop == nullptr) {
    LOG(ERROR) << "RylRelayCtrl::AddPacketInfoList: a thread without a message loop cannot hand "
                  "relay messages over, message dropped";
    return nullptr;
  }
  for (SendSlot& candidate : slots_) {
    // Must be set anew for each candidate, because a failed exchange overwrites it with the owner
    // it found. The exchange lets just one of several threads racing for a slot have it. A slot
    // stays with its thread, so MAX_BUFFER_NUM limits how many threads can send.
    base::MessageLoop* expected = nullptr;
    if (candidate.owner.compare_exchange_strong(expected, loop)) {
      CHECK(tls_set_value(&tls_key_, &candidate) == 0) << "ryl_relay_thread_local_set failed";
      return &candidate;
    }
  }
  LOG(ERROR) << "current msg loop is " << loop;
  for (int i = 0; i < MAX_BUFFER_NUM; ++i) {
    LOG(ERROR) << i << " msg loop in queue is " << slots_[i].owner.load();
  }
  LOG(ERROR) << "RylRelayCtrl::AddPacketListInfoBuffer no free send slot, message dropped";
  return nullptr;
}

bool RylRelayCtrl::AddPacketInfoList(std::unique_ptr<RelayPacket> packet) {
  SendSlot* slot = CurrentSlot();
  if (slot == nullptr) return false;
  // A missing list means this is the first message since the last hand-over, so one flush task is
  // posted for it. Messages that follow in the same task join the list without another post.
  if (slot->current == nullptr) {
    slot->current = new RelayPacketList;
    // Everything the current task produces leaves as one list when it ends.
    base::MessageLoop::current()->PostTask(
        FROM_HERE_WITH_EXPLICIT_FUNCTION("RylRelayCtrl::AddPacketListInfoBuffer"),
        base::BindOnce(&RylRelayCtrl::AddPacketListInfoBuffer, weak_factory_.GetWeakPtr()));
  }
  slot->current->push_back(std::move(packet));
  // A full list leaves at once instead of at the end of the task. If the ring has no room, the
  // list stays and grows past the limit, and each further message tries again; the equality test
  // keeps the log to one line.
  if (slot->current->size() >= MAX_PACKET_NUM_PER_LIST) {
    if (slot->current->size() == MAX_PACKET_NUM_PER_LIST) {
      LOG(INFO) << "Number of packets reaches MAX_PACKET_NUM_PER_LIST: " << MAX_PACKET_NUM_PER_LIST;
    }
    AddPacketListInfoBuffer();
  }
  return true;
}

void RylRelayCtrl::AddPacketListInfoBuffer() {
  auto* slot = static_cast<SendSlot*>(tls_get_value(&tls_key_));
  // Normal when a full list was handed over early: the flush task posted for it then finds nothing
  // to do.
  if (slot == nullptr || slot->current == nullptr) return;
  if (slot->current->empty()) {
    LOG(INFO) << "Null packet list in relay client!!";
    delete slot->current;
    slot->current = nullptr;
    return;
  }
  uint32_t seq = send_trigger_count_.fetch_add(1) + 1;
  if (oxa::param::system_DumpAllL2Data().value() != 0) {
    LOG(INFO) << "L2seq RylRelayCtrl::AddPacketListInfoBuffer msg seq " << seq;
  }
  // Only this thread moves the write index, so a relaxed load is enough. The read index belongs to
  // the control thread and needs acquire.
  uint32_t w = slot->write.load(std::memory_order_relaxed);
  // One entry stays free so that equal indexes can mean empty. In a ring of 4 with read at 0 and
  // write at 3, next is 0 and the ring counts as full with 3 lists.
  uint32_t next = (w + 1) % kRelayRingSize;
  if (next == slot->read.load(std::memory_order_acquire)) {
    LOG(INFO) << "AddPacketListInfoBuffer error,Ring buffer is full and busy send ,pending it to "
                 "next send";
    return;
  }
  // The list is stored before the index moves. The control thread that sees the new index then
  // also sees the list and its packets.
  slot->ring[w].store(slot->current, std::memory_order_release);
  slot->write.store(next, std::memory_order_release);
  // From here on the list belongs to the control thread, which deletes it after sending, so this
  // thread must forget it.
  slot->current = nullptr;
  ctrl_loop_->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("RylRelayCtrl::SendBufferredPacket"),
                       base::BindOnce([](base::WeakPtr<RylRelayCtrl> self, uint32_t n) {
                         if (self) self->SendBufferredPacket(n);
                       }, weak_factory_.GetWeakPtr(), seq));
}

// Stream data that carries a layer-two packet in its layer-one framing (from
// offset 12: 16-bit length, magic 0xABCD, 32-bit sequence, all host order)
// is traced with the framing's sequence number.
void RylRelayCtrl::TraceLayerTwo(const RelayPacket& packet) {
  const std::vector<uint8_t>& b = packet.bytes;
  // 20 is where the sequence ends: it starts at offset 16 and takes 4 bytes. The check keeps the
  // reads below inside the message.
  if (b.size() < 20 || b[1] != RYL_RELAY_MSG_DATA_STREAM_IND) return;
  uint16_t magic;
  uint32_t seq;
  // Copied rather than read through a cast, since the byte buffer promises no alignment for wider
  // types.
  memcpy(&magic, b.data() + 14, sizeof(magic));
  if (magic != kFramedRecordCheckWord) return;
  memcpy(&seq, b.data() + 16, sizeof(seq));
  LOG(INFO) << "L2seq RylRelayCtrl::SendBufferredPacket send layer-two packet seq=" << seq
            << " written=" << packet.written << " of " << b.size();
}

// Writes messages in order and removes each one once its last byte is accepted. When the socket is
// full or broken, the current message stays at the front with its offset: if 600 of 1000 bytes
// went out, a later call on the same link goes on at byte 600.
RylRelayCtrl::WriteOutcome RylRelayCtrl::WriteList(RelayPacketList* list, uint64_t* count,
                                                   uint64_t* bytes) {
  if (list->size() > MAX_PACKET_NUM_PER_LIST) {
    LOG(INFO) << "RylRelayCtrl tcp packet list size is overflow " << list->size();
  }
  int writes = 0;
  WriteOutcome outcome = WriteOutcome::kDone;
  while (!list->empty()) {
    RelayPacket& packet = *list->front();
    while (packet.written < packet.bytes.size()) {
      ++writes;
      // MSG_NOSIGNAL turns a write to a broken link into an error code instead of a SIGPIPE that
      // would end the process. MSG_DONTWAIT keeps the control thread from blocking.
      ssize_t n = send(sock_, packet.bytes.data() + packet.written,
                       packet.bytes.size() - packet.written, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        // Traced before the offset grows, so the log shows how much had been written before this
        // send.
        if (n > 20 && oxa::param::system_DumpAllL2Data().value() != 0) TraceLayerTwo(packet);
        packet.written += static_cast<size_t>(n);
        *bytes += static_cast<uint64_t>(n);
        // Bytes count as the kernel takes them, while the counters after the loop wait for the
        // whole message. A message sent again after a reconnect thus adds to this counter twice
        // but to the others once.
        Count(kTcpTxSize, static_cast<uint64_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        outcome = WriteOutcome::kBlocked;
      } else {
        LOG(ERROR) << "RylRelayCtrl is closed by Relay !! " << strerror(errno);
        outcome = WriteOutcome::kError;
      }
      break;
    }
    if (outcome != WriteOutcome::kDone) break;
    Count(kSendSize, packet.bytes.size());
    Count(kSndDataIndicationCnt, 1);
    Count(kTcpTxPackages, 1);
    ++*count;
    // Destroys the packet, so the reference to it must not be used after this.
    list->pop_front();
  }
  if (writes > kRelayWritesPerListWarn) {
    LOG(INFO) << "RylRelayCtrl::SendBufferredPacket send packet overflow: send_packet_cnt="
              << *count << " writes=" << writes << " on" << mode_name_;
  }
  return outcome;
}

// Runs on the control thread, the only reader of the rings. The message number only serves the
// log: a pass is not tied to the list that triggered it and may find the rings already drained by
// an earlier one.
int32_t RylRelayCtrl::SendBufferredPacket(uint32_t msg_seq) {
  VLOG(1) << "RylRelayCtrl::SendBufferredPacket send packet begin msg_seq=" << msg_seq;
  // This is where a lost link comes back. If connecting fails, the lists stay in their rings for a
  // later pass.
  if (!connected() && ConnectOnCtrlThread() != 0) return -1;
  uint64_t count = 0;
  uint64_t bytes = 0;
  for (int k = 0; k < MAX_BUFFER_NUM; ++k) {
    // The scan starts at the ring that blocked last, whose front message may be half written.
    // Bytes from another ring in between would break the message boundaries for the relay.
    int i = (blocked_ring_ + k) % MAX_BUFFER_NUM;
    SendSlot& slot = slots_[i];
    if (slot.owner.load(std::memory_order_acquire) == nullptr) continue;
    while (true) {
      uint32_t r = slot.read.load(std::memory_order_relaxed);
      if (r == slot.write.load(std::memory_order_acquire)) break;
      RelayPacketList* list = slot.ring[r].load(std::memory_order_acquire);
      CHECK(list) << "packet_list";
      WriteOutcome outcome = WriteList(list, &count, &bytes);
      if (outcome == WriteOutcome::kBlocked) {
        blocked_ring_ = i;
        LOG(INFO) << "SendTcpOnCtrlThread is blocked on queue " << i;
        // Asks for a report when the socket can be written again; OnEpollEvent then starts the
        // next pass. The read index has not moved, so that pass finds the same list.
        oxa::ObserveEpollFd(fd_.load(), false, true);
        return 0;
      }
      if (outcome == WriteOutcome::kError) {
        // The unsent lists stay queued for the next connection.
        CloseOnCtrlThread();
        return -1;
      }
      // The entry is cleared before the read index gives it back. In the other order the sending
      // thread could already have put a new list there, and this store would wipe it out.
      slot.ring[r].store(nullptr, std::memory_order_relaxed);
      slot.read.store((r + 1) % kRelayRingSize, std::memory_order_release);
      delete list;
      blocked_ring_ = 0;
    }
  }
  VLOG(1) << "RylRelayCtrl::SendBufferredPacket send packet: send_packet_cnt=" << count
          << " send_packet_size=" << bytes << " on" << mode_name_;
  return 0;
}

// ----------------------------------------------- the relay-control interface

namespace {

// A request record copied off its caller; it may hold key bytes.
struct RequestRecord {
  explicit RequestRecord(const char* data, size_t length)
      : bytes(reinterpret_cast<const uint8_t*>(data),
              reinterpret_cast<const uint8_t*>(data) + length) {}
  // The record may hold keys, so its bytes are wiped on destruction. Copying is disabled below so
  // that no second copy escapes this.
  ~RequestRecord() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  RequestRecord(const RequestRecord&) = delete;
  RequestRecord& operator=(const RequestRecord&) = delete;
  std::vector<uint8_t> bytes;
};

// Reads by memcpy because fields may be unaligned, such as the 8-byte hop at offset 4. There is no
// bounds check: the offsets used fit because RefuseRequest has checked the record's size first.
template <typename T>
T HostOrderAt(const std::vector<uint8_t>& record, size_t offset) {
  T v;
  memcpy(&v, record.data() + offset, sizeof(v));
  return v;
}

// Sizes follow from the fields: a hop record is a 4-byte host and an 8-byte hop, and a key record
// starts with host, transaction and the two key lengths at 4 bytes each.
constexpr size_t kHopRecordSize = 12;
constexpr size_t kNewKeysRecordHead = 16;
constexpr size_t kHostRecordSize = 4;
constexpr size_t kQueryRecordSize = 8;

// Why a record of |type| and |length| is refused, or null.
const char* RefuseRequest(int32_t type, const char* data, size_t length) {
  if (data == nullptr || length == 0) return "no record";
  switch (type) {
    case kRelayRequestHostQuery:
      return length == kQueryRecordSize ? nullptr : "host query record is not 8 bytes";
    case kRelayRequestHostRegister:
      return length == kHostRecordSize ? nullptr : "host record is not 4 bytes";
    case kRelayRequestControlInd: {
      if (length != sizeof(RelayControlIndRecord)) {
        return "control indication record is not 21 bytes";
      }
      RelayControlIndRecord r;
      // Copied out because the caller's bytes may not be aligned for the struct. The record
      // carries only a pointer to the user data, so a length without a pointer is refused here,
      // before anything follows it.
      memcpy(&r, data, sizeof(r));
      return r.user_data_len > 0 && r.user_data == nullptr ? "control indication without its data"
                                                           : nullptr;
    }
    case kRelayRequestNextSendHop:
    case kRelayRequestNextRecvHop:
      return length == kHopRecordSize ? nullptr : "hop record is not 12 bytes";
    case kRelayRequestNewKeys: {
      if (length < kNewKeysRecordHead) return "key record shorter than its 16-byte head";
      uint32_t t, a;
      memcpy(&t, data + 8, sizeof(t));
      memcpy(&a, data + 12, sizeof(a));
      // Summed in 64 bits so that huge lengths cannot wrap. With T = 4294967295 and A = 1 a 32-bit
      // sum would give 16 and accept a bare head. A valid case is T = 32 and A = 16 in a record of
      // 64 bytes.
      return uint64_t{kNewKeysRecordHead} + t + a == length
                 ? nullptr
                 : "key record length disagrees with 16 + T + A";
    }
    case kRelayRequestSetCurrentKey:
      return length == kHostRecordSize ? nullptr : "host record is not 4 bytes";
    default:
      return "unknown request type";
  }
}

}  // namespace

int32_t RylRelayCtrl::SendData(int32_t message_type, uint32_t source_host_id,
                               uint32_t target_host_id, const char* data, size_t length) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(data);
  // A null pointer is accepted for an empty message only.
  if (data == nullptr && length > 0) {
    LOG(ERROR) << "RylRelayCtrl::SendData message type " << message_type << " len=" << length
               << " without data, dropped";
    return -1;
  }
  if (message_type == RYL_RELAY_MSG_DATA_STREAM_IND) {
    return SendData(RelayDataKind::kStream, source_host_id, target_host_id, bytes, length);
  }
  if (message_type == RYL_RELAY_MSG_DATA_GRAM_IND) {
    return SendData(RelayDataKind::kDatagram, source_host_id, target_host_id, bytes, length);
  }
  LOG(ERROR) << "RylRelayCtrl::SendData message type " << message_type
             << " is not a data message, dropped";
  return -1;
}

// The record is checked and copied on the caller's thread, so a malformed request is refused at
// once with -1. 0 means the request was accepted for the control thread, not that it has been
// sent.
int32_t RylRelayCtrl::SendLayerOneMsgReq(int32_t type, const char* data, size_t length) {
  if (const char* why = RefuseRequest(type, data, length)) {
    LOG(ERROR) << "RylRelayCtrl::SendLayerOneMsgReq type " << type << " datalen " << length
               << ": " << why << ", dropped";
    return -1;
  }
  // Shared because std::function needs a copyable callable and the record cannot be copied. The
  // last owner to go wipes it.
  auto record = std::make_shared<RequestRecord>(data, length);
  if (type == kRelayRequestControlInd) {
    // The user data travels behind the record.
    RelayControlIndRecord r;
    // The pointer in the record is good only during this call, so the data it names is copied now.
    // With 100 bytes of user data the stored record grows from 21 to 121 bytes, and the control
    // thread reads the data from there.
    memcpy(&r, data, sizeof(r));
    record->bytes.insert(record->bytes.end(), reinterpret_cast<const uint8_t*>(r.user_data),
                         reinterpret_cast<const uint8_t*>(r.user_data) + r.user_data_len);
  }
  PostToCtrlThread("RylRelayCtrl::sendL1Msg",
                   [this, type, record] { sendL1Msg(type, record->bytes); });
  return 0;
}

void RylRelayCtrl::sendL1Msg(int32_t type, const std::vector<uint8_t>& record) {
  // Each accepted kind is at least 4 bytes long, so this read is within bounds before the type is
  // known.
  uint32_t host_id = HostOrderAt<uint32_t>(record, 0);
  switch (type) {
    case kRelayRequestHostQuery:
      // The host is entered and marked as requested before the message is queued, so it is already
      // known when an answer arrives. This runs on the control thread, as does the handling of
      // answers.
      AddHost(host_id).status = kRelayHostRequested;
      SendQueryConnectionRequest(host_id, HostOrderAt<uint32_t>(record, 4));
      break;
    case kRelayRequestHostRegister:
      LOG(INFO) << "RylRelayCtrl::sendL1Msg, type == L1Socket::PACKET_GW_HOST_REGISTER_REQ";
      AddHost(host_id).status = kRelayHostRequested;
      SendRelayRegistrationRequest(host_id);
      break;
    case kRelayRequestControlInd:
      SendControlIndicationRecord(record);
      break;
    case kRelayRequestNextSendHop:
      SendUpdateNextSendHopRequest(host_id, HostOrderAt<uint64_t>(record, 4));
      break;
    case kRelayRequestNextRecvHop:
      SendUpdateNextRecvHopRequest(host_id, HostOrderAt<uint64_t>(record, 4));
      break;
    case kRelayRequestNewKeys:
      // The fields lie at 0 for the host, 4 for the transaction, 8 and 12 for the two key lengths
      // and 16 for the keys. RefuseRequest has made sure that both keys fit behind the head.
      SendAddNewKeyRequest(host_id, HostOrderAt<uint32_t>(record, 4),
                           HostOrderAt<uint32_t>(record, 8), HostOrderAt<uint32_t>(record, 12),
                           record.data() + kNewKeysRecordHead);
      break;
    case kRelayRequestSetCurrentKey:
      SendSetCurrentKeyRequest(host_id);
      break;
    default:
      // SendLayerOneMsgReq posts no other kind.
      CHECK(false) << "RylRelayCtrl::sendL1Msg type " << type;
  }
}

// -------------------------------------------------------- keep-alive, reports

void RylRelayCtrl::StartKeepAliveTimer() {
  CHECK(base::MessageLoop::current() == GetCtrlThreadMain());
  keep_alive_timer_->SetTaskRunner(ctrl_loop_->task_runner());
  // Read once when the timer starts, so a later change of the parameter does not alter a running
  // timer.
  int32_t period = oxa::param::system_relay_keepalive_period().value();
  // The weak pointer makes a tick that comes after teardown do nothing.
  keep_alive_timer_->Start(FROM_HERE, base::TimeDelta::FromSeconds(period),
                           base::BindRepeating(&RylRelayCtrl::SendPing, weak_factory_.GetWeakPtr()));
  // Counting starts anew with the keep-alive timer, so the numbers gathered before this task are
  // dropped. A reconnect leaves the counters alone because the timer is not started again.
  for (auto& c : counters_) c.store(0);
}

void RylRelayCtrl::DoReport(int32_t type) {
  if (type == oxa::STATISTIC_RELAY_STATUS) {
    auto record = std::make_unique<uint8_t[]>(4);
    // Widened to 32 bits because the status record is 4 bytes long.
    uint32_t flag = connected() ? 1 : 0;
    memcpy(record.get(), &flag, sizeof(flag));
    oxa::ReportControl::GetInstance()->ReportStatistic(this, type, 4, std::move(record));
    return;
  }
  CHECK(type == oxa::STATISTIC_RELAY) << "Statistic type mismatch";
  auto record = std::make_unique<uint8_t[]>(8 * kRelayCounterCount);
  for (int i = 0; i < kRelayCounterCount; ++i) {
    // Reading and clearing in one atomic step means that an increment from another thread lands
    // either in this report or in the next and is not lost. Each report thus covers the time since
    // the one before.
    uint64_t v = counters_[i].exchange(0, std::memory_order_relaxed);
    // Counter i goes to byte 8 * i in host order, so counter 3 starts at byte 24. The order of the
    // counters is part of the record's layout.
    memcpy(record.get() + 8 * i, &v, sizeof(v));
  }
  oxa::ReportControl::GetInstance()->ReportStatistic(this, type, 8 * kRelayCounterCount,
                                                     std::move(record));
}

}  // namespace net
