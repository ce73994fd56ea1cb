// The debug log server, built only with OXA_VPN_LOG_SERVER and started by
// nothing in the engine. It listens on 127.0.0.1 only, admits one client
// at a time after "auth <token>" (the token file must be the process
// user's and unreadable by group and others), streams the engine's log
// lines (and, with OXA_VPN_LOG_SERVER_CAPTURE, packet copies) to it and
// takes commands only for the vpn group and nwtcp:DebugLog / InfoLog.
#ifndef VPN_DEBUG_TCP_LOG_SERVER_H_
#define VPN_DEBUG_TCP_LOG_SERVER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace net {

constexpr uint16_t kTcpLogServerPort = 6666;
constexpr size_t kMaxLogCommandLength = 511;
constexpr int kLogReceiveDeadlineMs = 30000;

struct TcpLogServerOptions {
  uint16_t port = kTcpLogServerPort;
  int receive_deadline_ms = kLogReceiveDeadlineMs;
  // Tests: told the port once listening; the loop ends when |stop| is set
  // (checked each |receive_deadline_ms| at the latest).
  std::function<void(uint16_t port)> listening;
  const std::atomic<bool>* stop = nullptr;
};

// -1 when the token file is refused or nothing can listen; otherwise runs
// the accept loop on the calling thread and does not return.
int StartTcpLogServer(const std::string& token_path);
// The same with options; returns 0 when |options.stop| ended it.
int RunTcpLogServer(const std::string& token_path, const TcpLogServerOptions& options);

// One command line: "param.<group>:<name>=<value>", blanks around the parts
// and a "#" comment allowed. True when a permitted parameter took it.
bool HandleLogCommand(const std::string& text);

}  // namespace net

#endif  // VPN_DEBUG_TCP_LOG_SERVER_H_
