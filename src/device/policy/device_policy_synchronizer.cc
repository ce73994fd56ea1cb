/*
 * Exchanges policy datagrams with the EAP service over one UDP socket. The poller reports readable
 * data, and a task on own_runner_ drains the socket, keeps the last accepted set and, if it is
 * newer than the last confirmed one, posts it to the handler's loop. The handler answers through
 * PostConfirmToEAPService, whose task records the confirmed numbers and sends them, which sets the
 * baseline for the next comparison. Start has to come first, because without own_runner_ both
 * confirmations and poller events are dropped.
 */
#include "device/policy/device_policy_synchronizer.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "device/policy/oxa_policy_poller.h"
#include "device/policy/policy_set.h"
#include "engine/module_thread_manager.h"
#include "engine/registered_parameters.h"
#include "engine/util/tolm_socket_calls.h"

namespace oxa {
namespace {

constexpr char kRecvOne[] = "oxa::DevicePolicySynchronizer::RecvOnePolicySet";

// Host id and port arrive in host byte order and are converted here; only the low 16 bits of the
// port are used.
sockaddr_in MakeAddress(uint32_t host_id, int32_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
  addr.sin_addr.s_addr = htonl(host_id);
  return addr;
}

std::string Dotted(const sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr.sin_addr, text, sizeof(text));
  return text;
}

// Writes from the last byte backwards, lowest byte first, so the result is big-endian on any
// machine: 0x0102 in four bytes gives 00 00 01 02.
void PutBe(uint8_t* out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(value & 0xFF);
    value >>= 8;
  }
}

// The inverse of PutBe: 00 00 01 02 gives 258. At most eight bytes fit; with more, the leading
// ones would be shifted out.
uint64_t GetBe(const uint8_t* in, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | in[i];
  return value;
}

}  // namespace

DevicePolicySynchronizer::DevicePolicySynchronizer(
    uint32_t eap_host_id, int32_t eap_port, uint32_t host_id,
    std::shared_ptr<base::SingleThreadTaskRunner> handler_runner,
    std::weak_ptr<PolicySetReceiver> handler)
    : eap_host_id_(eap_host_id),
      host_id_(host_id),
      remote_addr_(MakeAddress(eap_host_id, eap_port)),
      local_addr_(MakeAddress(host_id, param::oxad_policy_Port().value())),
      handler_runner_(std::move(handler_runner)),
      handler_(std::move(handler)) {}

DevicePolicySynchronizer::~DevicePolicySynchronizer() { CloseSocket(); }

// The descriptor leaves the poller before it is closed, because the system may give a closed
// number to another socket at once. Calling this again does nothing, since both marks are reset.
void DevicePolicySynchronizer::CloseSocket() {
  if (registered_ && poller_) poller_->RemoveObserver(socket_fd_);
  registered_ = false;
  if (socket_fd_ > 0) tolm_close(socket_fd_);
  socket_fd_ = 0;
}

bool DevicePolicySynchronizer::Start(int32_t set_id, int64_t version) {
  // A runner that was set earlier is kept. It has to exist before the confirmation below, which
  // would otherwise be dropped silently.
  if (!own_runner_) own_runner_ = GetModuleTaskRunner(MODULE_OXAD_POLICY_SYNCHOR_SEND);
  if (socket_fd_ == 0) {
    CreateLocalUdpSocket();
    if (socket_fd_ == 0) return false;
  }
  // Besides announcing the held set, this task stores its numbers as the baseline that received
  // sets are compared with.
  PostConfirmToEAPService(set_id, version);
  return true;
}

void DevicePolicySynchronizer::CreateLocalUdpSocket() {
  constexpr char kName[] = "DevicePolicySynchronizer::CreateLocalUdpSocket";
  int fd = tolm_socket(kTolmAfInet, kTolmSockDgram, 0);
  // 0 is refused along with errors because socket_fd_ uses 0 to mean that there is no socket.
  if (fd <= 0) {
    LOG(ERROR) << kName << " tolm_socket failed, ret: " << fd << " errno: " << errno
               << "; no policy sync";
    return;
  }
  // Stored before the bind so that CloseSocket can release it on the failure paths below.
  socket_fd_ = fd;
  int ret = tolm_bind(fd, reinterpret_cast<const sockaddr*>(&local_addr_), sizeof(local_addr_));
  if (ret != 0) {
    LOG(ERROR) << kName << " tolm_bind failed, fd: " << fd << " ret: " << ret
               << " errno: " << errno << "; no policy sync";
    CloseSocket();
    return;
  }
  LOG(INFO) << kName << " socket_fd: " << fd << " local_addr: [" << Dotted(local_addr_) << ":"
            << ntohs(local_addr_.sin_port) << "]";
  if (!poller_) poller_ = OxaPolicyPoller::GetInstance();
  ret = poller_->AddObserver(fd, this);
  if (ret != 0) {
    LOG(ERROR) << kName << " registering with the poller failed, fd: " << fd << " ret: " << ret
               << "; no policy sync";
    // The add may have recorded this observer before the epoll call failed.
    registered_ = true;
    CloseSocket();
    return;
  }
  registered_ = true;
}

void DevicePolicySynchronizer::PostConfirmToEAPService(int32_t set_id, int64_t version) {
  if (!own_runner_) return;
  // The task holds a weak pointer, so a queued confirmation neither prolongs the life of the
  // synchroniser nor touches it once it is gone.
  own_runner_->PostTask(
      FROM_HERE, base::BindOnce(
                     [](const std::weak_ptr<DevicePolicySynchronizer>& weak, int32_t s,
                        int64_t v) {
                       if (auto self = weak.lock()) self->SendConfirmToEAPService(s, v);
                     },
                     weak_from_this(), set_id, version));
}

std::vector<uint8_t> DevicePolicySynchronizer::ComposeConfirmation(uint32_t host_id,
                                                                   int32_t set_id,
                                                                   int64_t version) {
  // Big-endian layout: host id in bytes 0 to 3, set id in 4 to 7, version in 8 to 15.
  std::vector<uint8_t> out(kPolicyConfirmationSize);
  PutBe(&out[0], host_id, 4);
  PutBe(&out[4], static_cast<uint32_t>(set_id), 4);
  PutBe(&out[8], static_cast<uint64_t>(version), 8);
  return out;
}

bool DevicePolicySynchronizer::Deserialize(const uint8_t* data, size_t length,
                                           PolicySetDatagram* out) {
  // This keeps the fixed-offset reads inside the buffer and the content length below from wrapping
  // around. Bytes 0 to 3 hold the total length, which the receiving code has already used, so
  // parsing begins at byte 4.
  if (length < kPolicyDatagramHeaderSize) return false;
  out->host_id = static_cast<uint32_t>(GetBe(data + 4, 4));
  out->set_id = static_cast<int32_t>(static_cast<uint32_t>(GetBe(data + 8, 4)));
  out->version = static_cast<int64_t>(GetBe(data + 12, 8));
  out->content.assign(reinterpret_cast<const char*>(data + kPolicyDatagramHeaderSize),
                      length - kPolicyDatagramHeaderSize);
  LOG(INFO) << "oxa::DevicePolicySynchronizer::Deserialize" << ", host_id: " << out->host_id
            << " Version: [s-" << out->set_id << ":v-" << out->version << "]"
            << " content len: " << out->content.size();
  return true;
}

void DevicePolicySynchronizer::SendConfirmToEAPService(int32_t set_id, int64_t version) {
  constexpr char kName[] = "oxa::DevicePolicySynchronizer::SendConfirmToEAPService";
  // Recorded whether or not the send succeeds. After set 3, version 7 is recorded here,
  // RecvLatestPolicySet compares incoming sets with those two numbers.
  confirmed_set_id_ = set_id;
  confirmed_version_ = version;
  std::vector<uint8_t> buf = ComposeConfirmation(host_id_, set_id, version);
  LOG(INFO) << kName << " socket_fd_: " << socket_fd_ << " host_id: " << host_id_
            << " remote: [" << Dotted(remote_addr_) << ":" << ntohs(remote_addr_.sin_port)
            << "]" << " Version: [s-" << set_id << ":v-" << version << "]"
            << " buf len: " << buf.size();
  int ret = tolm_sendto(socket_fd_, buf.data(), static_cast<int>(buf.size()), 0,
                        reinterpret_cast<const sockaddr*>(&remote_addr_), sizeof(remote_addr_));
  if (ret <= 0) LOG(WARNING) << kName << " failed " << ret;
}

void DevicePolicySynchronizer::OnEpollEvent(int32_t fd, uint32_t events) {
  LOG(INFO) << "oxa::DevicePolicySynchronizer::OnEpollEvent" << " fd: " << fd << " events: "
            << std::hex << events;
  if (!own_runner_) return;
  // Reading is moved to own_runner_, where confirmations are sent too, so the confirmed numbers
  // and the remote address are used on one loop and need no lock.
  own_runner_->PostTask(FROM_HERE,
                        base::BindOnce(
                            [](const std::weak_ptr<DevicePolicySynchronizer>& weak) {
                              if (auto self = weak.lock()) self->RecvLatestPolicySet();
                            },
                            weak_from_this()));
}

void DevicePolicySynchronizer::RecvLatestPolicySet() {
  constexpr char kName[] = "oxa::DevicePolicySynchronizer::RecvLatestPolicySet";
  PolicySetDatagram latest;
  // Starting from the confirmed numbers means that a round with no accepted datagram compares the
  // set with itself and ends by confirming it again.
  latest.set_id = confirmed_set_id_;
  latest.version = confirmed_version_;
  // One event may stand for several queued datagrams, so the queue is read until it is empty. A
  // dropped datagram leaves |latest| alone and the loop goes on; each accepted one replaces it.
  for (;;) {
    PolicySetDatagram one;
    RecvResult result = RecvOnePolicySet(&one);
    if (result == RecvResult::kNothing) break;
    if (result == RecvResult::kAccepted) latest = std::move(one);
  }
  if (IsPolicySetNewerThanMine(latest.set_id, latest.version, confirmed_set_id_,
                               confirmed_version_)) {
    auto handler = handler_;
    if (handler_runner_) {
      // No confirmation is sent from here: the handler sends it after dealing with the set, and
      // until then the baseline stays as it was. If the handler is gone when the task runs, the
      // set is discarded.
      handler_runner_->PostTask(
          FROM_HERE, base::BindOnce(
                         [](const std::weak_ptr<PolicySetReceiver>& weak, int32_t s, int64_t v,
                            const std::string& content) {
                           if (auto receiver = weak.lock()) receiver->OnPolicyUpdated(s, v, content);
                         },
                         handler, latest.set_id, latest.version, std::move(latest.content)));
    }
    LOG(INFO) << kName << " done";
  } else {
    PostConfirmToEAPService(latest.set_id, latest.version);
    LOG(INFO) << kName << " Do not need to update.";
  }
}

// One read removes a whole datagram from the queue even if it is longer than the buffer, so a
// small scratch area is enough.
void DevicePolicySynchronizer::DropOne() {
  uint8_t scratch[64];
  sockaddr_in from{};
  int from_length = sizeof(from);
  tolm_recvfrom(socket_fd_, scratch, sizeof(scratch), kTolmMsgDontWait,
                reinterpret_cast<sockaddr*>(&from), &from_length);
}

DevicePolicySynchronizer::RecvResult DevicePolicySynchronizer::RecvOnePolicySet(
    PolicySetDatagram* out) {
  uint8_t head[4] = {};
  sockaddr_in from{};
  int from_length = sizeof(from);
  // Peeking reads the length prefix but leaves the datagram queued, so that the second read can
  // fetch it whole. Each rejection before that read must therefore call DropOne, or the next round
  // would meet the same datagram again.
  int ret = tolm_recvfrom(socket_fd_, head, sizeof(head), kTolmMsgPeek | kTolmMsgDontWait,
                          reinterpret_cast<sockaddr*>(&from), &from_length);
  if (ret <= 0) {
    // Saved at once, because logging may change errno.
    int error = errno;
    LOG(INFO) << kRecvOne << " Did not receive any data!!! fd: " << socket_fd_
              << " host_id: " << host_id_ << " ret: " << ret << " errno: " << error;
    // An empty datagram would stay at the head of the queue and hide every
    // later one.
    if (ret == 0) DropOne();
    return RecvResult::kNothing;
  }
  // Only the sender's address is compared, so the service may send from any port.
  if (from.sin_family != AF_INET || ntohl(from.sin_addr.s_addr) != eap_host_id_) {
    LOG(WARNING) << kRecvOne << " datagram from " << Dotted(from) << ":" << ntohs(from.sin_port)
                 << ", not the EAP service, dropped";
    DropOne();
    return RecvResult::kDropped;
  }
  // Later confirmations go to the address and port that this datagram came from, replacing the
  // configured port.
  remote_addr_ = from;
  // With fewer than four bytes the length prefix is incomplete and must not be decoded.
  if (ret < 4) {
    LOG(WARNING) << kRecvOne << " datagram of " << ret << " bytes dropped";
    DropOne();
    return RecvResult::kDropped;
  }
  uint32_t total = static_cast<uint32_t>(GetBe(head, 4));
  LOG(INFO) << kRecvOne << " Recv buf len: " << total;
  // Checked before the allocation, so the prefix cannot ask for an arbitrary amount of memory. The
  // lower bound also ensures that Deserialize gets a complete header.
  if (total < kPolicyDatagramHeaderSize || total > kMaxPolicyDatagramSize) {
    LOG(WARNING) << kRecvOne << " total length " << total << " out of bounds, dropped";
    DropOne();
    return RecvResult::kDropped;
  }
  std::vector<uint8_t> buf(total);
  from_length = sizeof(from);
  ret = tolm_recvfrom(socket_fd_, buf.data(), static_cast<int>(total), kTolmMsgDontWait,
                      reinterpret_cast<sockaddr*>(&from), &from_length);
  int error = errno;
  // A prefix of 100 on a datagram of 60 bytes ends here with ret 60. That read has already taken
  // the datagram off the queue, so DropOne would discard the next one.
  if (ret != static_cast<int>(total)) {
    LOG(WARNING) << "DevicePolicySynchronizer::RecvLatestPolicySet, Incomplete recv!!! ret: "
                 << ret << " total: " << total;
    return RecvResult::kDropped;
  }
  Deserialize(buf.data(), buf.size(), out);
  // The header names the device that the set is meant for; a set for another host id is ignored.
  if (out->host_id != host_id_) {
    LOG(WARNING) << kRecvOne << " Recved wrong device host id!!! " << out->host_id;
    return RecvResult::kDropped;
  }
  LOG(INFO) << kRecvOne << " Done! fd: " << socket_fd_ << " host_id: " << host_id_
            << " ret: " << ret << " errno: " << error;
  return RecvResult::kAccepted;
}

}  // namespace oxa
