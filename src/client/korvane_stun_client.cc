/*
 * Runs a blocking STUN test away from the caller and reports the outcome to a visitor. Both start
 * calls copy the server, the local binding, the visitor and the run function into one record and
 * post it to the client's thread, so the task uses nothing of the client object afterwards. The
 * task fills in the platform request, runs it, turns the platform record into a by-pass
 * configuration and delivers that with the caller's ticket. A failed run is reported too, as an
 * empty result, so a waiting request still gets its answer.
 */
#include "client/korvane_stun_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <sstream>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/thread.h"

namespace {

// For the log only: an address that cannot be read is shown as a dash, so it does not stop the
// report.
std::string SockAddrText(const sockaddr_storage& address, uint32_t length) {
  net::IPEndPoint endpoint;
  if (!endpoint.FromSockAddr(reinterpret_cast<const sockaddr*>(&address),
                             static_cast<socklen_t>(length)))
    return "-";
  return endpoint.ToString();
}

// An address that cannot be read, or whose stated length is larger than its storage, becomes the
// any-IPv4 endpoint instead of an error.
net::IPEndPoint ToEndPoint(const sockaddr_storage& address, uint32_t length) {
  net::IPEndPoint endpoint;
  if (length > sizeof(address) ||
      !endpoint.FromSockAddr(reinterpret_cast<const sockaddr*>(&address),
                             static_cast<socklen_t>(length)))
    return net::AnyIPv4EndPoint();
  return endpoint;
}

struct Detection {
  uint64_t ticket;
  std::string server_host;
  uint16_t server_port;
  std::string local_address;
  uint16_t local_port;
  KorvaneSTUNClientVisitorIf* visitor;
  KorvaneSTUNClient::RunFunction run;
};

// On the client's thread: the blocking test, then the report.
void RunDetection(const Detection& detection) {
  platform::StunRequestRecord request;
  platform::StunPrepareRequest(&request);
  // The request holds bare pointers into |detection|, which outlives the blocking run below.
  request.server_host = detection.server_host.c_str();
  request.server_port = detection.server_port;
  request.local_port = detection.local_port;
  request.mode = "behavior";
  const std::string& local = detection.local_address;
  request.local_address = local.empty() || local == "0.0.0.0" || local == "::" ? nullptr : local.c_str();

  platform::StunResultRecord result{};
  // Cleared so that the value logged on failure is not left over from an earlier call.
  errno = 0;
  const int ret = detection.run(&request, &result);
  if (ret != 0) {
    // Saved before logging, which may itself change errno.
    const int error = errno;
    result.binding_success = 0;
    LOG(ERROR) << "stun_client_udp_loop error: ret=" << ret << ", errno=" << error;
  } else {
    LOG(INFO) << "StunClientResults_C: fBindingTestSuccess=" << result.binding_success
              << " addrLocal=" << SockAddrText(result.local, result.local_length)
              << " addrLocalLen=" << result.local_length
              << " addrMapped=" << SockAddrText(result.mapped, result.mapped_length)
              << " addrMappedLen=" << result.mapped_length
              << " fBehaviorTestSuccess=" << result.behavior_success
              << " natType=" << result.nat_type;
  }
  // Without a visitor the outcome is only logged.
  if (detection.visitor)
    detection.visitor->OnNATNewHoleDone(detection.ticket, KorvaneSTUNClient::ConvertResult(ret, result));
}

}  // namespace

KorvaneSTUNClient::KorvaneSTUNClient(std::shared_ptr<base::Thread> thread,
                                     const std::string& server_host, uint16_t server_port)
    : server_host_(server_host), server_port_(server_port), thread_(std::move(thread)) {}

KorvaneSTUNClient::~KorvaneSTUNClient() = default;

void KorvaneSTUNClient::SetVisitor(KorvaneSTUNClientVisitorIf* visitor) { visitor_ = visitor; }

void KorvaneSTUNClient::StartGetNewHole(uint64_t ticket, const std::string& local_address) {
  StartGetNewHoleImpl(ticket, local_address, 0);
}

// The empty address becomes null in the request, which leaves only the port chosen.
void KorvaneSTUNClient::StartGetNewHole(uint64_t ticket, uint16_t local_port) {
  StartGetNewHoleImpl(ticket, "", local_port);
}

const std::string& KorvaneSTUNClient::thread_name() const { return thread_->thread_name(); }

void KorvaneSTUNClient::StartGetNewHoleImpl(uint64_t ticket, const std::string& local_address,
                                            uint16_t local_port) {
  LOG(INFO) << "KorvaneSTUNClient::StartGetNewHoleImpl local address=" << local_address
            << " port=" << local_port;
  Detection detection{ticket, server_host_, server_port_, local_address, local_port, visitor_, run_};
  // The pool's threads are never stopped, so the post is only refused at
  // process exit, when nobody waits for the answer any more.
  thread_->task_runner()->PostTask(
      FROM_HERE, base::BindOnce([](const Detection& d) { RunDetection(d); }, detection));
}

net::LayerOneDirectConnectCfg KorvaneSTUNClient::ConvertResult(
    int run_result, const platform::StunResultRecord& result) {
  net::LayerOneDirectConnectCfg config;
  if (run_result != 0 || result.binding_success == 0) return config;
  config.can_bypass = 1;
  // Binding can succeed while the behaviour test fails: that gives can_bypass 1 with both
  // addresses and a NAT type of 0.
  config.nat_type = result.behavior_success ? result.nat_type : 0;
  config.self_local_address = ToEndPoint(result.local, result.local_length);
  config.self_real_address = ToEndPoint(result.mapped, result.mapped_length);
  return config;
}
