/*
 * Accepts Tolm streams and sends their bytes back to the device. StartProxyEcho and
 * StartStreamEcho differ only in the EchoKind they pass to StartEcho, which binds, listens and
 * detaches one thread for Accept. Accept in turn detaches one Echo thread per stream, which owns
 * the descriptor, closes it and reports the totals. The threads share no mutable state of their
 * own, but |say| is called from many of them at once and has to allow that.
 */
#include "proxy_echo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>

#include "base/logging.h"
#include "client/ryl_quic_encrypter_if.h"
#include "engine/util/tolm_socket_calls.h"
#include "errno_name.h"

namespace app_server_peer {
namespace {

constexpr int kBacklog = 64;

// Sends all of |data|; false when the stream refuses the rest.
bool SendAll(int fd, const char* data, int length) {
  // A send may take only part of the data: if 10000 of 16384 bytes go, the next round sends the
  // remaining 6384 from the advanced pointer.
  while (length > 0) {
    const int n = tolm_send(fd, data, length, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data += n;
    length -= n;
  }
  return true;
}

// What a listener's streams say at their end: "app-server-peer <label>
// device=H bytes=N", and with |digest| " sha256=<hex>".
struct EchoKind {
  std::string label;
  bool digest;
};

// Lets unique_ptr free the context on each way out of Echo.
struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// One device stream: echoed until the device ends it or a transfer fails.
void Echo(int fd, uint32_t device, const EchoKind& kind,
          const std::function<void(const std::string&)>& say) {
  char buffer[16384];
  uint64_t total = 0;
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest;
  if (kind.digest) {
    digest.reset(EVP_MD_CTX_new());
    if (digest && EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) digest.reset();
  }
  // False when no digest was asked for or its set-up failed. The echo goes on either way; only the
  // final line changes.
  bool digest_ok = digest != nullptr;
  for (;;) {
    const int n = tolm_recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      LOG(INFO) << "app-server-peer proxy echo: the stream of device " << device << " ended, "
                << ErrnoName(errno);
      break;
    }
    if (n == 0) break;
    // Hashed before it is sent back, so the digest covers what the device brought even if the send
    // then fails, while |total| counts only the chunks that went back whole. One failed update
    // turns hashing off for the rest of the stream.
    if (digest_ok) digest_ok = EVP_DigestUpdate(digest.get(), buffer, static_cast<size_t>(n)) == 1;
    if (!SendAll(fd, buffer, n)) {
      LOG(INFO) << "app-server-peer proxy echo: device " << device << " took no more, "
                << ErrnoName(errno);
      break;
    }
    total += static_cast<uint64_t>(n);
  }
  // Closed before the line is said, so a reader of the line knows the stream is finished.
  tolm_close(fd);
  std::string line = "app-server-peer " + kind.label + " device=" + std::to_string(device) +
                     " bytes=" + std::to_string(total);
  if (kind.digest) {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A digest that failed is named as such, never as a value.
    if (digest_ok && EVP_DigestFinal_ex(digest.get(), value, &length) == 1) {
      // SHA-256 fills 32 bytes, and |length| carries that count because |value| is sized for the
      // largest digest and is not a terminated string.
      line += " sha256=" + RylQuicEncrypterIF::HexEncode(
                               std::string_view(reinterpret_cast<const char*>(value), length));
    } else {
      line += " sha256=unavailable";
    }
  }
  say(line);
}

// |kind| and |say| are copied into each stream's thread, so a stream that is still open can finish
// after this loop has returned.
void Accept(int listener, EchoKind kind, std::function<void(const std::string&)> say) {
  for (;;) {
    sockaddr_in from{};
    int length = sizeof(from);
    const int fd = tolm_accept(listener, reinterpret_cast<sockaddr*>(&from), &length);
    if (fd < 0) {
      const int error = errno;
      if (error == EINTR || error == EAGAIN) continue;
      LOG(ERROR) << "app-server-peer proxy echo: tolm_accept failed, " << ErrnoName(error)
                 << "; no more streams are taken";
      return;
    }
    // The peer address of an accepted stream is the device's host id once put in host order.
    std::thread(Echo, fd, ntohl(from.sin_addr.s_addr), kind, say).detach();
  }
}

bool StartEcho(uint32_t host, uint16_t port, EchoKind kind,
               std::function<void(const std::string&)> say) {
  const int fd = tolm_socket(oxa::kTolmAfInet, oxa::kTolmSockStream, 0);
  if (fd <= 0) {
    say("app-server-peer " + kind.label + " not available: " +
        ErrnoName(fd == 0 ? EBADF : errno));
    return false;
  }
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_port = htons(port);
  self.sin_addr.s_addr = htonl(host);
  if (tolm_bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof(self)) != 0 ||
      tolm_listen(fd, kBacklog) != 0) {
    // Read before tolm_close, which may replace it; it belongs to whichever of bind and listen
    // failed, as the || stops at the first.
    const int error = errno;
    tolm_close(fd);
    say("app-server-peer " + kind.label + " not available: " + ErrnoName(error));
    return false;
  }
  LOG(INFO) << "app-server-peer " << kind.label << " on port " << port;
  std::thread(Accept, fd, std::move(kind), std::move(say)).detach();
  return true;
}

}  // namespace

bool StartProxyEcho(uint32_t host, uint16_t port, std::function<void(const std::string&)> say) {
  // The label becomes part of the output line, and false leaves the sha256 field out.
  return StartEcho(host, port, EchoKind{"proxy echo", false}, std::move(say));
}

bool StartStreamEcho(uint32_t host, uint16_t port, std::function<void(const std::string&)> say) {
  return StartEcho(host, port, EchoKind{"echo", true}, std::move(say));
}

}  // namespace app_server_peer
