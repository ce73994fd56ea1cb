/*
 * Serves one fixed policy set over a Tolm datagram socket. LoadPolicySet reads the content from a
 * file, and StartPolicyService binds the socket and hands it with a copy of the set to a detached
 * thread running Serve. That loop is driven by the devices: each valid confirmation is either
 * reported as matching or answered with the datagram from ComposePolicyDatagram. Nothing is sent
 * unprompted and no state is kept per device, so a lost policy datagram is sent again only when
 * the device's next confirmation still names another set or version.
 */
#include "policy_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "engine/util/tolm_socket_calls.h"

namespace app_server_peer {
namespace {

// The policy datagram, big-endian:
//
//   0        4         8        12                20
//   +--------+---------+--------+-----------------+-----------
//   | total  | host id | set id | version         | content...
//   +--------+---------+--------+-----------------+-----------
//
// and the 16-byte confirmation: host id, set id, version.
constexpr size_t kHeader = 20;
// 4 bytes of host id, 4 of set id and 8 of version.
constexpr size_t kConfirmation = 16;

// Writes the highest byte first: for 300 in 4 bytes the shifts 24, 16, 8 and 0 append 00 00 01 2C.
void PutBe(std::string* out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// The cast to unsigned char matters where char is signed: a byte of 0xFF would otherwise widen to
// all ones and overwrite the higher bytes already gathered.
uint64_t GetBe(const char* in, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | static_cast<unsigned char>(in[i]);
  return value;
}

// strerrorname_np gives null for a number it does not know, which then reads as "errno 9999".
std::string ErrnoName(int error) {
  const char* name = strerrorname_np(error);
  return name != nullptr ? name : "errno " + std::to_string(error);
}

std::string Source(const sockaddr_in& from) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(from.sin_port));
}

// Takes the set and callback by value, since the thread outlives the call that started it.
void Serve(int fd, PolicySet set, std::function<void(const std::string&)> say) {
  std::vector<char> buffer(kMaxPolicyDatagram + 1);
  for (;;) {
    sockaddr_in from{};
    int from_length = sizeof(from);
    const int n = tolm_recvfrom(fd, buffer.data(), static_cast<int>(buffer.size()), 0,
                                reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0) {
      const int error = errno;
      // Neither error says anything about the socket's health, so the loop waits again; any other
      // one ends the service.
      if (error == EINTR || error == EAGAIN) continue;
      LOG(ERROR) << "app-server-peer policy service: tolm_recvfrom failed, " << ErrnoName(error)
                 << "; the service stops";
      say("app-server-peer policy service stopped: " + ErrnoName(error));
      return;
    }
    PolicyConfirmation confirmation;
    const uint32_t source = ntohl(from.sin_addr.s_addr);
    if (from.sin_family != AF_INET || !ParsePolicyConfirmation(buffer.data(), n, &confirmation) ||
        confirmation.host != source) {
      LOG(WARNING) << "app-server-peer policy service: a datagram of " << n << " bytes from "
                   << Source(from) << " is no confirmation of its sender, dropped";
      continue;
    }
    const std::string names = "device=" + std::to_string(source) +
                              " set=" + std::to_string(set.id) +
                              " version=" + std::to_string(set.version);
    // Both have to match. A device with a higher version than ours is also sent our set, since the
    // test is for equality and not for order.
    if (confirmation.set == set.id && confirmation.version == set.version) {
      say("app-server-peer policy confirmed " + names);
      continue;
    }
    const std::string datagram = ComposePolicyDatagram(source, set);
    const int sent = tolm_sendto(fd, datagram.data(), static_cast<int>(datagram.size()), 0,
                                 reinterpret_cast<const sockaddr*>(&from), sizeof(from));
    if (sent != static_cast<int>(datagram.size())) {
      LOG(ERROR) << "app-server-peer policy service: tolm_sendto to " << Source(from) << " gave "
                 << sent << ", " << ErrnoName(errno);
      continue;
    }
    say("app-server-peer policy sent " + names + " bytes=" + std::to_string(sent));
  }
}

}  // namespace

bool LoadPolicySet(const std::string& path, uint32_t id, int64_t version, PolicySet* out,
                   std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = "cannot read the policy file " + path;
    return false;
  }
  std::ostringstream text;
  // An empty file sets the fail bit of |text| but not the bad bit of |file|, so it loads as empty
  // content and makes a datagram of just the 20-byte header.
  text << file.rdbuf();
  if (file.bad()) {
    *error = "cannot read the policy file " + path;
    return false;
  }
  out->content = text.str();
  // The header counts towards the limit, which leaves 65527 - 20 = 65507 bytes of content. On this
  // failure |out| already holds the content, while id and version are untouched.
  if (out->content.size() > kMaxPolicyDatagram - kHeader) {
    *error = "the policy file " + path + " makes a datagram of " +
             std::to_string(out->content.size() + kHeader) + " bytes, more than " +
             std::to_string(kMaxPolicyDatagram);
    return false;
  }
  out->id = id;
  out->version = version;
  return true;
}

std::string ComposePolicyDatagram(uint32_t device, const PolicySet& set) {
  std::string out;
  out.reserve(kHeader + set.content.size());
  // The total includes the header itself: 100 bytes of content give 120.
  PutBe(&out, kHeader + set.content.size(), 4);
  PutBe(&out, device, 4);
  PutBe(&out, set.id, 4);
  PutBe(&out, static_cast<uint64_t>(set.version), 8);
  out += set.content;
  return out;
}

bool ParsePolicyConfirmation(const char* data, size_t length, PolicyConfirmation* out) {
  if (length != kConfirmation) return false;
  out->host = static_cast<uint32_t>(GetBe(data, 4));
  out->set = static_cast<uint32_t>(GetBe(data + 4, 4));
  // The version travels as its 64-bit pattern, so a negative one comes back unchanged through the
  // two casts.
  out->version = static_cast<int64_t>(GetBe(data + 8, 8));
  return true;
}

bool StartPolicyService(uint32_t host, uint16_t port, const PolicySet& set,
                        std::function<void(const std::string&)> say) {
  const int fd = tolm_socket(oxa::kTolmAfInet, oxa::kTolmSockDgram, 0);
  if (fd <= 0) {
    // A descriptor of 0 counts as a failure here but need not come with an errno, so EBADF stands
    // in for it.
    const int error = fd == 0 ? EBADF : errno;
    say("app-server-peer policy service not available: " + ErrnoName(error));
    return false;
  }
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_port = htons(port);
  self.sin_addr.s_addr = htonl(host);
  if (tolm_bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof(self)) != 0) {
    // Saved first because tolm_close may change errno.
    const int error = errno;
    tolm_close(fd);
    say("app-server-peer policy service not available: " + ErrnoName(error));
    return false;
  }
  LOG(INFO) << "app-server-peer policy service on port " << port << ", set " << set.id
            << " version " << set.version << " (" << set.content.size() << " bytes of content)";
  std::thread(Serve, fd, set, std::move(say)).detach();
  return true;
}

}  // namespace app_server_peer
