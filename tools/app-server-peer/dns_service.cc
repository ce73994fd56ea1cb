/*
 * Relays DNS questions from devices to one upstream resolver and sends the addresses back.
 * ReadTolm parses a device record and hands it to Ask, which stores a Question under a fresh wire
 * id and sends the query. ReadUpstream matches answers to pending_ by that id, resends at the
 * first deadline, and ends finished or expired questions through Drop, which replies and erases.
 * Both threads share pending_ and next_id_ under lock_, while the two descriptors are set by Start
 * before either thread exists.
 */
#include "dns_service.h"

#include <arpa/inet.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "engine/util/tolm_socket_calls.h"
#include "vpn/dns/dns_message.h"
#include "vpn/dns/dns_proxy_record.h"

namespace app_server_peer {

namespace {

constexpr size_t kRecordBuffer = 2048;
constexpr size_t kAnswerBuffer = 4096;

// Deadlines use the steady clock, so setting the system time neither expires questions early nor
// holds them back.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Reads big-endian: bytes 0x12 0x34 give 0x1234. The caller must have checked that two bytes are
// there.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The offset past the name at |at| (labels, or labels ended by a
// compression pointer); 0 when it runs past |length|.
size_t SkipName(const uint8_t* data, size_t length, size_t at) {
  while (at < length) {
    const uint8_t byte = data[at];
    if (byte == 0) return at + 1;
    // A pointer takes two bytes and ends the name. It is stepped over and not followed, so a
    // pointer loop cannot trap the scan.
    if ((byte & 0xC0) == 0xC0) return at + 2 <= length ? at + 2 : 0;
    if ((byte & 0xC0) != 0) return 0;
    // Steps over the length byte and the label: for "www" at offset 12 the byte is 3, so the next
    // label starts at 16.
    at += 1 + byte;
  }
  return 0;
}

}  // namespace

std::string BuildUpstreamQuery(uint16_t id, const std::string& name) {
  const std::string encoded = net::EncodeDnsName(name);
  if (encoded.empty()) return std::string();
  // Header: id, flags (RD), one question, no other records.
  std::string query = {static_cast<char>(id >> 8), static_cast<char>(id), 0x01, 0x00,
                       0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  query += encoded;
  // The explicit length is needed because the literal starts with a zero byte; without it the
  // string would end there and nothing would be appended.
  query += std::string("\x00\x01\x00\x01", 4);  // A, IN
  return query;
}

bool ReadUpstreamAnswer(const uint8_t* data, size_t length, uint16_t id, const std::string& name,
                        uint32_t* address) {
  // The length test comes first because the reads after it touch the header. The top bit of byte 2
  // marks a response, so an echoed query is refused.
  if (length < net::kDnsHeaderSize || Get16(data) != id || (data[2] & 0x80) == 0) return false;
  if ((data[3] & 0x0F) != 0) return false;  // an error RCODE carries no address
  net::DnsQuery question;
  if (!net::ReadDnsQueryName(data, length, &question) ||
      strcasecmp(question.name.c_str(), name.c_str()) != 0) {
    return false;
  }
  size_t at = question.question_end;
  // Bytes 6 and 7 hold the answer count. Records of other types, such as a CNAME ahead of the
  // address, are stepped over until an A record turns up.
  for (uint16_t left = Get16(data + 6); left > 0; --left) {
    at = SkipName(data, length, at);
    // Ten fixed bytes follow the name: type, class, a four-byte TTL and the data length. With a
    // two-byte pointer at 40, they start at 42 and the data at 52.
    if (at == 0 || at + 10 > length) return false;
    const uint16_t type = Get16(data + at);
    const uint16_t klass = Get16(data + at + 2);
    const uint16_t rdlength = Get16(data + at + 8);
    at += 10;
    if (at + rdlength > length) return false;
    if (type == net::kDnsTypeA && klass == net::kDnsClassIn && rdlength == 4) {
      // Copied byte for byte, so the address stays in network order and the source needs no
      // alignment.
      std::memcpy(address, data + at, 4);
      return true;
    }
    at += rdlength;
  }
  return false;
}

struct DnsService::Question {
  sockaddr_in from{};
  uint16_t transaction = 0;  // the device's id, sent back in the result
  std::string name;
  // Kept whole so that the retry sends the same bytes under the same wire id, and an answer to
  // either sending matches.
  std::string query;
  int64_t deadline_ms = 0;
  bool retried = false;
};

DnsService::DnsService(DnsSettings settings) : settings_(std::move(settings)) {}

DnsService::~DnsService() = default;

bool DnsService::Start() {
  tolm_fd_ = tolm_socket(oxa::kTolmAfInet, oxa::kTolmSockDgram, 0);
  if (tolm_fd_ < 0) return false;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(settings_.port);
  local.sin_addr.s_addr = htonl(settings_.host);
  // Connecting this UDP socket fixes its peer: send needs no address, and the kernel delivers
  // datagrams from the upstream's address and port alone.
  upstream_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (tolm_bind(tolm_fd_, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 ||
      upstream_fd_ < 0 ||
      ::connect(upstream_fd_, reinterpret_cast<const sockaddr*>(&settings_.upstream),
                sizeof(settings_.upstream)) != 0) {
    // Saved before the closes, which may overwrite errno, because the caller reads the cause of
    // the failure from it.
    const int error = errno;
    tolm_close(tolm_fd_);
    if (upstream_fd_ >= 0) ::close(upstream_fd_);
    tolm_fd_ = upstream_fd_ = -1;
    errno = error;
    return false;
  }
  // shared_from_this needs the object to be owned by a shared_ptr already. The captured pointers
  // keep it alive for as long as either detached thread runs.
  std::thread([self = shared_from_this()] { self->ReadTolm(); }).detach();
  std::thread([self = shared_from_this()] { self->ReadUpstream(); }).detach();
  return true;
}

size_t DnsService::pending() const {
  std::lock_guard<std::mutex> hold(lock_);
  return pending_.size();
}

void DnsService::ReadTolm() {
  std::vector<uint8_t> buffer(kRecordBuffer);
  for (;;) {
    sockaddr_in from{};
    int from_length = sizeof(from);
    const int n = tolm_recvfrom(tolm_fd_, buffer.data(), static_cast<int>(buffer.size()), 0,
                                reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      LOG(ERROR) << "app-server-peer: the DNS socket failed: " << ErrnoName(errno);
      return;
    }
    net::DnsRequest request;
    if (!request.FromBuffer(buffer.data(), static_cast<size_t>(n)) ||
        request.type() != net::kDnsRequest_v2 || !request.IsValid()) {
      LOG(ERROR) << "app-server-peer: a DNS record of " << n << " bytes from "
                 << EndpointText(from) << " is not a question, dropped";
      continue;
    }
    Ask(from, request.transaction(), request.name());
  }
}

// Holds lock_ from the capacity check to the insertion. An answer that arrives right after the
// send therefore waits for the lock and finds its question in pending_.
void DnsService::Ask(const sockaddr_in& from, uint16_t transaction, const std::string& name) {
  const std::string device = std::to_string(ntohl(from.sin_addr.s_addr));
  std::lock_guard<std::mutex> hold(lock_);
  if (pending_.size() >= settings_.max_pending) {
    LOG(ERROR) << "app-server-peer: " << pending_.size() << " DNS questions pending, "
               << name << " from device " << device << " dropped";
    return;
  }
  // A wire id of its own: two devices may use one id at once.
  while (pending_.count(next_id_) != 0) ++next_id_;
  const uint16_t wire_id = next_id_++;
  auto question = std::make_unique<Question>();
  question->from = from;
  question->transaction = transaction;
  question->name = name;
  question->query = BuildUpstreamQuery(wire_id, name);
  if (question->query.empty()) {
    settings_.say("app-server-peer dns unanswered device=" + device + " name=" + name);
    return;
  }
  question->deadline_ms = NowMs() + settings_.deadline_ms;
  ::send(upstream_fd_, question->query.data(), question->query.size(), 0);
  pending_[wire_id] = std::move(question);
}

void DnsService::ReadUpstream() {
  std::vector<uint8_t> buffer(kAnswerBuffer);
  for (;;) {
    int64_t wait_ms = settings_.deadline_ms;
    {
      // Wake at the first deadline; with none, within one deadline (a
      // question asked meanwhile is due no earlier than that).
      std::lock_guard<std::mutex> hold(lock_);
      const int64_t now = NowMs();
      // Takes the nearest deadline, with overdue ones clamped to zero since a negative poll
      // timeout would wait forever. Questions due in 700 ms and 1500 ms give a wait of 700.
      for (const auto& [id, question] : pending_)
        wait_ms = std::min(wait_ms, std::max<int64_t>(0, question->deadline_ms - now));
    }
    pollfd watch{upstream_fd_, POLLIN, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(wait_ms));
    // An interrupted wait is not a failure: it falls through to the read loop and the deadline
    // check, then waits again.
    if (ready < 0 && errno != EINTR) {
      LOG(ERROR) << "app-server-peer: the DNS upstream wait failed: " << ErrnoName(errno);
      return;
    }
    for (;;) {
      // Reads without blocking until the socket is empty, so a burst of answers is handled before
      // deadlines are judged.
      const ssize_t n = ::recv(upstream_fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0) break;
      if (n < 2) continue;
      const uint16_t wire_id = Get16(buffer.data());
      std::lock_guard<std::mutex> hold(lock_);
      auto it = pending_.find(wire_id);
      // A late or duplicate answer finds no entry, because Drop has already erased it.
      if (it == pending_.end()) continue;
      uint32_t address = 0;
      const bool found = ReadUpstreamAnswer(buffer.data(), static_cast<size_t>(n), wire_id,
                                            it->second->name, &address);
      // An answer that is not for this question (another name) leaves it.
      net::DnsQuery question;
      // No address can mean two things. If the message names this question, the upstream has
      // replied and the question ends unanswered without a retry; otherwise it stays pending.
      if (!found && (!net::ReadDnsQueryName(buffer.data(), static_cast<size_t>(n), &question) ||
                     strcasecmp(question.name.c_str(), it->second->name.c_str()) != 0)) {
        continue;
      }
      Drop(wire_id, found, address);
    }
    std::lock_guard<std::mutex> hold(lock_);
    const int64_t now = NowMs();
    // Expired ids are collected first because Drop erases from pending_, which would invalidate
    // the iterator of the loop below.
    std::vector<uint16_t> expired;
    for (auto& [id, question] : pending_) {
      if (question->deadline_ms > now) continue;
      if (!question->retried) {
        // The first missed deadline buys one more full period, so with 2000 ms a silent upstream
        // is given up after about 4000 ms.
        question->retried = true;
        question->deadline_ms = now + settings_.deadline_ms;
        ::send(upstream_fd_, question->query.data(), question->query.size(), 0);
      } else {
        expired.push_back(id);
      }
    }
    for (uint16_t id : expired) Drop(id, false, 0);
  }
}

void DnsService::Drop(uint16_t wire_id, bool answered, uint32_t address) {
  auto it = pending_.find(wire_id);
  if (it == pending_.end()) return;
  // Refers into the map entry, so the erase has to remain the last step.
  const Question& question = *it->second;
  const std::string device = std::to_string(ntohl(question.from.sin_addr.s_addr));
  if (answered) {
    uint8_t record[kRecordBuffer];
    // The reply carries the device's own transaction id, not the wire id, which has no meaning
    // outside the upstream exchange.
    const size_t length = net::WriteDnsResultRecord(record, sizeof(record), address,
                                                    question.transaction, question.name);
    tolm_sendto(tolm_fd_, record, static_cast<int>(length), 0,
                reinterpret_cast<const sockaddr*>(&question.from), sizeof(question.from));
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address, text, sizeof(text));
    settings_.say("app-server-peer dns device=" + device + " name=" + question.name +
                  " addr=" + text);
  } else {
    settings_.say("app-server-peer dns unanswered device=" + device + " name=" + question.name);
  }
  pending_.erase(it);
}

}  // namespace app_server_peer
