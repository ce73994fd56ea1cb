/*
 * Forwards the device's DNS questions to the first application server over one shared UDP socket
 * and turns the records that come back into DNS answers. A question is copied, posted to the io
 * runner, parsed and sent as a type-3 record; a readable event posts the reading task to the same
 * runner, which hands each answer to the registered callback. Client objects are short-lived and
 * hold only addresses, while the socket, the callback and the expected server live in the
 * process-wide state. The transaction id travels with the record, so no table of pending questions
 * is kept.
 */
#include "vpn/dns/korvane_dns_client.h"

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/message_loop.h"
#include "engine/module_thread_manager.h"
#include "engine/registered_parameters.h"
#include "engine/util/net_util.h"
#include "engine/util/tolm_socket_calls.h"
#include "vpn/connection/vpn_device_info.h"
#include "vpn/dns/dns_message.h"
#include "vpn/dns/dns_proxy_record.h"
#include "vpn/vpn_handoffs.h"

namespace net {

namespace {

// Process-wide, never freed: "io_thread" may use it while the process exits.
struct ClientState {
  // -1 means no socket; the next question then makes one.
  std::atomic<int> dns_socket{-1};
  std::mutex creation;
  std::mutex callback_lock;
  DnsResultCallback callback;  // guarded by callback_lock
  std::mutex io_lock;
  std::shared_ptr<base::SingleThreadTaskRunner> io;  // guarded by io_lock
  // Where answers may come from: the server the last question went to.
  std::atomic<uint32_t> server{0};  // network order
  std::atomic<uint16_t> server_port{0};
};

ClientState& State() {
  static auto* state = new ClientState;
  return *state;
}

// Copies the runner under the lock and posts outside it; the copy keeps the runner alive
// meanwhile. False when there is no runner or it refuses the task.
bool PostIo(base::OnceClosure task) {
  std::shared_ptr<base::SingleThreadTaskRunner> io;
  {
    std::lock_guard<std::mutex> hold(State().io_lock);
    io = State().io;
  }
  // The runner set for testing comes first; without one the io module's is looked up on each call.
  if (!io) io = oxa::GetModuleTaskRunner(oxa::MODULE_IO);
  GetVpnHandoffs().stack_to_io.fetch_add(1, std::memory_order_relaxed);
  return io && io->PostTask(FROM_HERE, std::move(task));
}

sockaddr_in Address(const std::string& dotted, int port) {
  sockaddr_in a{};
  a.sin_family = oxa::kTolmAfInet;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, dotted.c_str(), &a.sin_addr);
  return a;
}

void CloseSocket() {
  // The exchange hands the descriptor to one caller only, so two failing sends cannot close it
  // twice.
  const int fd = State().dns_socket.exchange(-1);
  if (fd >= 0) {
    tolm_cancel_socket_evt_callback(fd);
    tolm_close(fd);
  }
}

}  // namespace

int KorvaneDnsAsynRequestSend(const char* message, int length) {
  // The task runs later, when the caller's buffer may be gone. A length of zero or less gives an
  // empty question, which the parser drops.
  std::string copy(message, length > 0 ? length : 0);
  PostIo(base::BindOnce(
      [](std::string question) {
        uint32_t host_id = 0;
        std::vector<uint32_t> servers;
        // Looked up when the task runs, not when the question was posted. Without a server the
        // question is dropped silently; the 0 returned below does not report it.
        if (!GetVpnDeviceInfo()->GetDeviceInfo(&host_id, &servers) || servers.empty()) return;
        // Host ids are in host order, while IpToString is given network order throughout this
        // code.
        KorvaneDnsAsyncClient(IpToString(htonl(host_id)), IpToString(htonl(servers[0])),
                              oxa::param::DnsService_Port().value())
            .SendRequest(question.data(), static_cast<int>(question.size()));
      },
      std::move(copy)));
  return 0;
}

void SetDnsResultCallback(DnsResultCallback callback) {
  std::lock_guard<std::mutex> hold(State().callback_lock);
  State().callback = std::move(callback);
}

void SetDnsClientIoRunnerForTesting(std::shared_ptr<base::SingleThreadTaskRunner> io) {
  std::lock_guard<std::mutex> hold(State().io_lock);
  State().io = std::move(io);
}

int DnsClientSocketForTesting() { return State().dns_socket.load(); }

// Neither closes the socket nor removes its event callback; it only makes the next question create
// another.
void ForgetDnsClientSocketForTesting() { State().dns_socket.store(-1); }

KorvaneDnsAsyncClient::KorvaneDnsAsyncClient(std::string local, std::string server, int port)
    : local_(std::move(local)), server_(std::move(server)), port_(port) {}

// Passes on just the name and the id. A question that does not parse is dropped here without a
// FORMERR reply.
void KorvaneDnsAsyncClient::SendRequest(const char* message, int length) {
  if (InitDnsSocket() < 0) return;
  DnsQuery query;
  if (ReadDnsQuery(reinterpret_cast<const uint8_t*>(message), length, &query) !=
      DnsQueryResult::kOk) {
    return;
  }
  LOGITEM_PRINTF(oxa::channel::vpn_DnsDebug(),
                 "KorvaneDnsAsyncClient::SendRequest host=%s transaction=%u", query.name.c_str(),
                 query.id);
  SendDnsRequest(State().dns_socket.load(), query.name, query.id);
}

// Binds |fd| to |local| with port 0 and resolves no name. On failure the descriptor stays open for
// the caller to close.
int KorvaneDnsClient::gethostbyname(int fd, const std::string& local) {
  sockaddr_in a = Address(local, 0);
  if (tolm_bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof(a)) < 0) {
    LOG(INFO) << "KorvaneDnsClient::gethostbyname error: socket fd=" << fd << " bind failed";
    return -1;
  }
  return 0;
}

// Makes the shared socket unless there is one. |local_| matters only at that moment: later clients
// reuse the socket with the address it was first bound to, until a failed send closes it.
int KorvaneDnsAsyncClient::InitDnsSocket() {
  ClientState& state = State();
  if (state.dns_socket.load() != -1) return 0;
  std::lock_guard<std::mutex> hold(state.creation);
  // Checked again under the lock, since another thread may have made the socket after the first
  // look. The look without the lock spares later questions the mutex.
  if (state.dns_socket.load() == -1) {
    const int fd = tolm_socket(oxa::kTolmAfInet, oxa::kTolmSockDgram, 0);
    if (fd == -1) return -1;
    if (KorvaneDnsClient::gethostbyname(fd, local_) < 0) {
      tolm_close(fd);
      return -1;
    }
    tolm_register_socket_evt_callback(fd, base::BindRepeating(&KorvaneDnsAsyncClient::OnUdpEventIn));
    const int flags = tolm_fcntl(fd, oxa::kTolmFGetFl, 0);
    // The reading task goes on until the socket reports EAGAIN; a blocking socket would hold up
    // the io runner there instead.
    tolm_fcntl(fd, oxa::kTolmFSetFl, (flags < 0 ? 0 : flags) | oxa::kTolmONonBlock);
    // Published last, so whoever sees the descriptor finds it bound, registered and set up.
    state.dns_socket.store(fd);
  }
  LOG(INFO) << "KorvaneDnsAsyncClient::InitDnsSocket dns_socket_=" << state.dns_socket.load();
  return 0;
}

int KorvaneDnsAsyncClient::SendDnsRequest(int fd, const std::string& name, uint16_t transaction) {
  uint8_t record[kDnsQuestionBufferSize] = {};
  const size_t length = WriteDnsRequestRecord(record, sizeof(record), name, transaction);
  // The record did not fit, for instance with a name above 252 characters. Nothing was sent, so
  // the socket and the expected server stay as they are.
  if (length == 0) return -1;
  sockaddr_in to = Address(server_, port_);
  // Stored before sending, so that even an immediate answer finds its sender expected. Once a
  // question goes to another server, late answers from the former one are dropped.
  State().server.store(to.sin_addr.s_addr);
  State().server_port.store(static_cast<uint16_t>(port_));
  LOGITEM_PRINTF(oxa::channel::vpn_DnsDebug(),
                 "KorvaneDnsAsyncClient::SendDnsRequest begin send socket fd= %d sendto %s:%d "
                 "len=%zu",
                 fd, server_.c_str(), port_, length);
  const int sent = tolm_sendto(fd, record, static_cast<int>(length), 0,
                               reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  LOGITEM_PRINTF(oxa::channel::vpn_DnsDebug(),
                 "KorvaneDnsAsyncClient::SendDnsRequest end  socket fd= %d sendto %s:%d len=%zu "
                 "size=%d",
                 fd, server_.c_str(), port_, length, sent);
  // A short send counts as a failure too, since a datagram cut off would not be a whole record.
  if (sent != static_cast<int>(length)) {
    // The next question makes a new socket.
    CloseSocket();
    return -1;
  }
  return 0;
}

// Does no reading itself, only posts the task that does.
void KorvaneDnsAsyncClient::OnUdpEventIn(int event, int flag, const struct sockaddr*) {
  if (event != oxa::kTolmSocketEvtReadable || flag != 1) return;
  LOGITEM_PRINTF(oxa::channel::vpn_DnsDebug(), "KorvaneDnsAsyncClient::OnUdpEventIn");
  PostIo(base::BindOnce(&KorvaneDnsAsyncClient::OnDnsResultEventIn));
}

void KorvaneDnsAsyncClient::OnDnsResultEventIn() {
  ClientState& state = State();
  // An event is not promised per datagram: read until the socket is empty,
  // 32 at a time.
  for (int i = 0; i < kDnsReadsPerTask; ++i) {
    // Loaded anew each round, because a failed send may close the socket between two reads.
    const int fd = state.dns_socket.load();
    if (fd == -1) return;
    uint8_t buffer[kDnsAnswerBufferSize];
    sockaddr_in peer{};
    int peer_length = sizeof(peer);
    const int n = tolm_recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&peer),
                                &peer_length);
    LOGITEM_PRINTF(oxa::channel::vpn_DnsDebug(),
                   "KorvaneDnsAsyncClient::OnDnsResultEventIn end receive count=%d", n);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) return;
    // An answer from elsewhere is skipped, not taken as the end: the datagrams behind it are still
    // read.
    if (peer.sin_addr.s_addr != state.server.load() ||
        ntohs(peer.sin_port) != state.server_port.load()) {
      LOG(INFO) << "KorvaneDnsAsyncClient::OnDnsResultEventIn dropped an answer from "
                << IpToString(peer.sin_addr.s_addr) << ":" << ntohs(peer.sin_port);
      continue;
    }
    DnsResultRecord record;
    if (!ReadDnsResultRecord(buffer, n, &record)) continue;
    // The id is the one SendDnsRequest put in the record, which is how the asker matches this
    // answer to its question.
    const std::string answer = BuildDnsAnswer(record.transaction, record.name, record.address);
    LOGITEM_PRINTF(oxa::channel::vpn_DnsDebug(),
                   "KorvaneDnsAsyncClient::OnDnsResultEventIn, host=%s, addr=%s, transaction=%u",
                   record.name.c_str(), IpToString(record.address).c_str(), record.transaction);
    DnsResultCallback callback;
    {
      std::lock_guard<std::mutex> hold(state.callback_lock);
      // Copied under the lock and called outside it, so the callback may itself call
      // SetDnsResultCallback without a deadlock.
      callback = state.callback;
    }
    // The bytes belong to |answer| and last only for this call; a receiver that needs them longer
    // must copy them.
    if (callback) callback(answer.data(), static_cast<int>(answer.size()));
  }
  // Reached only when the round limit ran out before the socket was empty. Posting again instead
  // of looping on lets other tasks of the io runner have their turn.
  PostIo(base::BindOnce(&KorvaneDnsAsyncClient::OnDnsResultEventIn));
}

}  // namespace net
