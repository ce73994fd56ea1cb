/*
 * Runs the debug log server's accept loop on the calling thread and serves one client to its end
 * before taking the next. Two threads share the work: the serving thread reads messages, checks
 * the first against the token and applies later commands, while one sender thread drains the log
 * ring to the descriptor in g_client. A message in either direction is a 12-byte header of three
 * big-endian words (length, sequence, kind) followed by the payload. The hooks fill the ring only
 * between a successful auth and that client's end.
 */
#include "vpn/debug/tcp_log_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/bind.h"
#include "base/logging.h"
#include "base/thread.h"
#include "engine/parameter_item.h"
#include "vpn/debug/packet_capture.h"
#include "vpn/korvane_vpn_service.h"

namespace net {

namespace {

// The TUN service's capture seam, fed into the ring while the server runs.
void CaptureFromTun(const uint8_t* data, uint32_t length, bool) {
  CapturePacket(data, static_cast<int>(length));
}

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return std::string();
  const size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// The token, or empty when the file is refused.
std::string ReadToken(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::string();
  struct stat st;
  std::string token;
  // Checked on the open descriptor, not the path, so the file examined is the file read. The mask
  // 077 covers group and others: mode 0600 gives 0 and passes, 0640 leaves 040 and is refused.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
      (st.st_mode & 077) == 0) {
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    // At most 256 bytes count. A file of blanks trims to empty, which the caller treats as a
    // refusal.
    if (n > 0) token = Trim(std::string(buffer, n));
  }
  ::close(fd);
  return token;
}

// Walks the longer length and gathers differences instead of stopping at the first, so the time
// taken does not show where two tokens part. Unequal sizes start |diff| at 1; otherwise the zero
// padding would make "abc" equal "abc" followed by a zero byte.
bool ConstantTimeEqual(const std::string& a, const std::string& b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? a[i] : 0;
    const unsigned char y = i < b.size() ? b[i] : 0;
    diff |= x ^ y;
  }
  return diff == 0;
}

// Receives exactly |n| bytes within |deadline_ms|.
bool RecvExactly(int fd, uint8_t* buffer, size_t n, int deadline_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
  size_t got = 0;
  while (got < n) {
    // Worked out anew each round against one fixed deadline, so a peer sending single bytes cannot
    // stretch it: with 30000 ms allowed and 20000 spent, this poll waits at most 10000.
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          deadline - std::chrono::steady_clock::now())
                                          .count());
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return false;
    const ssize_t r = ::recv(fd, buffer + got, n - got, 0);
    if (r < 1) return false;
    got += r;
  }
  return true;
}

// Here |deadline_ms| bounds each wait for room, not the whole transfer as in RecvExactly.
bool SendAll(int fd, const uint8_t* data, size_t n, int deadline_ms) {
  size_t sent = 0;
  while (sent < n) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, deadline_ms) <= 0) return false;
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the process.
    const ssize_t r = ::send(fd, data + sent, n - sent, MSG_NOSIGNAL);
    if (r < 1) return false;
    sent += r;
  }
  return true;
}

uint32_t Read32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return ntohl(v);
}

std::atomic<int> g_client{-1};
std::atomic<int> g_send_deadline_ms{kLogReceiveDeadlineMs};

// On "ios log sender": streams the ring to the present client.
void LogSenderLoop() {
  for (;;) {
    LogSlot slot;
    uint64_t dropped = 0;
    if (!TakeLogSlot(&slot, &dropped, 1000)) continue;
    const int fd = g_client.load();
    // A slot taken while no client is set is discarded.
    if (fd < 0) continue;
    if (dropped > 0) {
      const std::string line = "log server dropped " + std::to_string(dropped) + " messages";
      uint8_t header[kLogHeaderSize];
      // The notice bypasses the ring and carries sequence 0, whereas the ring's own numbering
      // starts at 1. With 1030 messages waiting in 1024 slots it reports 6 dropped.
      const uint32_t fields[3] = {htonl(static_cast<uint32_t>(line.size())), 0,
                                  htonl(kLogKindLine)};
      memcpy(header, fields, sizeof(header));
      if (!SendAll(fd, header, sizeof(header), g_send_deadline_ms.load()) ||
          !SendAll(fd, reinterpret_cast<const uint8_t*>(line.data()), line.size(),
                   g_send_deadline_ms.load())) {
        // When the notice cannot be sent, the slot already taken is given up as well.
        continue;
      }
    }
    SendAll(fd, slot.bytes, slot.size, g_send_deadline_ms.load());
  }
}

void StartSender() {
  // One sender serves every run of the server in this process. LogSenderLoop never returns, so a
  // second start must not post it again, and nothing else posted to that thread would run.
  static std::once_flag once;
  std::call_once(once, [] {
    // Never stopped: it lives with the process, like the module threads.
    auto* thread = new base::Thread("ios log sender");
    thread->Start();
    thread->task_runner()->PostTask(FROM_HERE_WITH_EXPLICIT_FUNCTION("StartTcpLogServer"),
                                    base::BindOnce(&LogSenderLoop));
  });
}

void ServeClient(int fd, const std::string& token, const TcpLogServerOptions& options) {
  bool authorised = false;
  for (;;) {
    uint8_t header[kLogHeaderSize];
    // The deadline also covers the pause between messages, so a client silent for that long is
    // disconnected.
    if (!RecvExactly(fd, header, sizeof(header), options.receive_deadline_ms)) return;
    const uint32_t length = Read32(header);
    const uint32_t kind = Read32(header + 8);
    // Judged from the header alone, before the payload is read or the client is authorised, so it
    // limits the auth message too.
    if (kind == kLogKindCommand && length > kMaxLogCommandLength) {
      LOG(INFO) << "log server: a command of " << length << " bytes is refused";
      return;
    }
    // The length comes from the peer and may be anything up to 32 bits; it has to be bounded
    // before the string below is allocated.
    if (length > kLogPayloadMax) return;
    std::string payload(length, '\0');
    if (length > 0 &&
        !RecvExactly(fd, reinterpret_cast<uint8_t*>(payload.data()), length,
                     options.receive_deadline_ms)) {
      return;
    }
    if (!authorised) {
      // The first message must be a command starting with "auth "; its 5 characters are cut off
      // and blanks around the token ignored. Any other first message ends the connection.
      if (kind != kLogKindCommand || payload.rfind("auth ", 0) != 0 ||
          !ConstantTimeEqual(Trim(payload.substr(5)), token)) {
        LOG(INFO) << "log server: client refused";
        return;
      }
      authorised = true;
      // Set before the client is marked present: the sender would otherwise take new slots, find
      // no descriptor and discard them.
      g_client.store(fd);
      SetLogClientPresent(true);
      continue;
    }
    // Other kinds are read to keep the framing in step and then ignored. The command's result is
    // not reported to the client.
    if (kind == kLogKindCommand) HandleLogCommand(payload);
  }
}

}  // namespace

// Takes "param.nwtcp:DebugLog=1 # on" apart thus: the comment and blanks go, then the 6 characters
// of "param.", leaving the colon at 5 and the equals sign at 14, so the name is the 8 characters
// between them and the value is "1".
bool HandleLogCommand(const std::string& text) {
  std::string line = text;
  const size_t comment = line.find('#');
  if (comment != std::string::npos) line.resize(comment);
  line = Trim(line);
  if (line.rfind("param.", 0) != 0) return false;
  line = line.substr(6);
  const size_t colon = line.find(':');
  const size_t equals = line.find('=');
  // The first colon must come before the first equals sign; later ones belong to the value.
  if (colon == std::string::npos || equals == std::string::npos || equals < colon) return false;
  const std::string group = Trim(line.substr(0, colon));
  const std::string name = Trim(line.substr(colon + 1, equals - colon - 1));
  const std::string value = Trim(line.substr(equals + 1));
  const bool permitted =
      group == "vpn" || (group == "nwtcp" && (name == "DebugLog" || name == "InfoLog"));
  if (!permitted || value.empty()) {
    LOG(INFO) << "log server: command for " << group << ":" << name << " refused";
    return false;
  }
  return oxa::ParameterItem::handlerParameterChange(group.c_str(), name.c_str(), value.c_str()) >
         0;
}

int StartTcpLogServer(const std::string& token_path) {
  return RunTcpLogServer(token_path, TcpLogServerOptions{});
}

int RunTcpLogServer(const std::string& token_path, const TcpLogServerOptions& options) {
  const std::string token = ReadToken(token_path);
  if (token.empty()) {
    LOG(ERROR) << "log server: token file refused (it must be the process user's, mode 0600)";
    return -1;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return -1;
  const int one = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // Read back with getsockname because port 0 lets the system choose; |listening| is then told the
  // real port.
  if (setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener, 10) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener);
    return -1;
  }
  g_send_deadline_ms.store(options.receive_deadline_ms);
  StartSender();
  SetVpnPacketCaptureHook(&CaptureFromTun);
  if (options.listening) options.listening(ntohs(address.sin_port));
  // Saved once, before any client, so that each client's end restores the handler found at the
  // start.
  const base::LogMessageHandlerFunction saved = base::GetLogMessageHandler();
  for (;;) {
    if (options.stop && options.stop->load()) break;
    pollfd p{listener, POLLIN, 0};
    // The timeout only brings the loop round to look at |stop| again.
    if (::poll(&p, 1, options.receive_deadline_ms) <= 0) continue;
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Asks for 1 MiB, room for about 693 full slots of 1512 bytes, so that a burst does not hold
    // up the sender at once.
    const int buffer = 0x100000;
    if (setsockopt(client, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer)) != 0) {
      ::close(client);
      continue;
    }
    // Installed before authorisation, yet harmless to the log until then: the handler returns
    // false while no client is present.
    base::SetLogMessageHandler(&TcpLogMessageHandler);
    ServeClient(client, token, options);
    SetLogClientPresent(false);
    g_client.store(-1);
    base::SetLogMessageHandler(saved);
    ::close(client);
  }
  SetVpnPacketCaptureHook(nullptr);
  ::close(listener);
  return 0;
}

}  // namespace net
