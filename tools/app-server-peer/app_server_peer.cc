// app-server-peer: the application-server end of a device's layer two, for
// tests and development (not a product server). It connects layer one to a
// back gateway as host S, answers the device's EAP exchange (64 and 68) through
// the eap_peer.py co-process, keeps the keys it derives in memory, and
// serves the device's layer-two connection through a layer-two server
// endpoint on its Tolm low port, with the application sockets of host S
// above it. With a policy file it also serves the devices' policy
// synchronisers on S's EAP service port.
//
//   app-server-peer --host S --bgw IP:PORT --keys FILE --listen-port N
//                   --eap-peer PATH --pin-file FILE [--log-file FILE]
//                   [--proxy --proxy-allow CIDR... [--proxy-udp-idle-seconds N]]
//                   [--dns-upstream IP:PORT]
//                   [--policy-file FILE --policy-id N --policy-version V]
//                   [--proxy-echo] [--echo]
//                   [--stun HOST[,HOST] [--stun-port N]]
//
// With --proxy-echo the proxy's TCP port echoes every device stream back.
// With --echo S's echo port (7) does the same and names each stream's
// SHA-256 at its end. With --stun the layer-one by-pass answers the
// device's NAT checks: one STUN client thread asks the servers named (port
// 3478 unless --stun-port says otherwise). --bgw takes any IPv4 address
// (this peer may sit behind a NAT of its own), with a warning when it is not
// loopback.
//
// Exit status: 0 on SIGTERM or SIGINT, or when standard input closes; 2 for
// bad arguments (the reason on standard error); 1 when the start-up fails
// otherwise. No key, PIN, proof or auth data is ever written out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "appsocket/tolm_socket_agent.h"
#include "appsocket/tolm_socket_agent_calls.h"
#include "appsocket/tolm_socket_manager.h"
#include "base/bind.h"
#include "base/logging.h"
#include "base/message_loop.h"
#include "base/file_path.h"
#include "base/file_util.h"
#include "client/korvane_layer_one_direct_connection.h"
#include "client/korvane_stun_client_factory.h"
#include "client/ryl_quic_client_end_point.h"
#include "engine/module_thread_manager.h"
#include "engine/registered_parameters.h"
#include "engine/util/tolm_socket_calls.h"
#include "epoll/epoll_module.h"
#include "memory_database.h"
#include "peer_services.h"
#include "policy_service.h"
#include "proxy_echo.h"
#include "quic/core/ip_address_number.h"
#include "quic/core/ip_endpoint.h"
#include "quic/crypto/ryl_nonce_prefix.h"
#include "quic/session/ryl_quic_data_stream.h"
#include "relay_peer.h"
#include "server/ryl_quic_sever_end_point.h"
#include "server/stop_by_pass_indication.h"
#include "tolm/tolm_socket_base.h"
#include "tolm/tolm_socket_low_port.h"
#include "tolm/tolm_socket_node.h"
#include "transport/connection_params.h"
#include "transport/quic_engine.h"
#include "transport/ryl_client_layer_one_engine.h"
#include "transport/ryl_client_layer_two_engine.h"
#include "transport/ryl_quic_socket_system.h"
#include "transport/tolm_socket_low_port_if.h"
#include "transport/tolm_socket_manager_if.h"
#include "transport/transport_makers.h"
#include "transport/ue_ctrl_indication_handler.h"

namespace {

constexpr int kExitBadArguments = 2;
constexpr int kExitStartFailed = 1;
constexpr int32_t kEapRequest = 64;
constexpr int32_t kEapInfoRequest = 68;
constexpr int32_t kEapInfoAnswer = 69;
// The module loop on which the layer-one engine runs, as on a device.
constexpr int32_t kEngineModule = oxa::MODULE_OXAD_PROV;
// RFC 8489's port, and RFC 862's echo service port on S.
constexpr uint16_t kDefaultStunPort = 3478;
constexpr uint16_t kEchoPort = 7;

struct Options {
  uint32_t host = 0;
  net::IPEndPoint bgw;
  std::string keys_file;
  uint16_t listen_port = 0;
  bool has_listen_port = false;
  std::string eap_peer;
  std::string pin_file;
  std::string log_file;
  app_server_peer::PeerServiceOptions services;
  std::string policy_file;
  bool has_policy_id = false;
  bool has_policy_version = false;
  uint32_t policy_id = 0;
  int64_t policy_version = 0;
  bool proxy_echo = false;
  bool echo = false;
  std::vector<std::string> stun_hosts;
  uint16_t stun_port = kDefaultStunPort;
  bool has_stun_port = false;
};

// A back gateway reads the host id of an application server's layer-one
// connection id in network byte order.
uint64_t LayerOneConnectionId(uint32_t host) { return net::MakeLayerOneConnectionId(htonl(host)); }

[[noreturn]] void Fail(int status, const std::string& reason) {
  std::fprintf(stderr, "app-server-peer: %s\n", reason.c_str());
  std::fflush(stderr);
  _exit(status);
}

// One flushed line on standard output, whole even when loops print at once.
void Say(const std::string& line) {
  static std::mutex lock;
  std::lock_guard<std::mutex> hold(lock);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

bool ParseUint(const std::string& text, uint64_t low, uint64_t high, uint64_t* out) {
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  *out = v;
  return true;
}

bool ParseAddress(const std::string& text, net::IPEndPoint* out) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  net::IPAddressNumber address;
  uint64_t port = 0;
  if (!net::ParseIPLiteralToNumber(text.substr(0, colon), &address) || address.size() != 4 ||
      !ParseUint(text.substr(colon + 1), 1, 65535, &port)) {
    return false;
  }
  *out = net::IPEndPoint(address, static_cast<uint16_t>(port));
  return true;
}

Options ParseArguments(int argc, char** argv) {
  Options o;
  bool has_host = false;
  bool has_bgw = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail(kExitBadArguments, flag + " needs a value");
      return argv[++i];
    };
    uint64_t n = 0;
    if (flag == "--host") {
      const std::string text = value();
      if (!ParseUint(text, 1, 0xFFFFFFFFu, &n))
        Fail(kExitBadArguments, "--host needs a host id from 1 to 4294967295: " + text);
      o.host = static_cast<uint32_t>(n);
      has_host = true;
    } else if (flag == "--bgw") {
      const std::string text = value();
      if (!ParseAddress(text, &o.bgw))
        Fail(kExitBadArguments, "--bgw needs a dotted IPv4 address and a port: " + text);
      has_bgw = true;
    } else if (flag == "--keys") {
      o.keys_file = value();
    } else if (flag == "--listen-port") {
      const std::string text = value();
      if (!ParseUint(text, 1, 65535, &n))
        Fail(kExitBadArguments, "--listen-port is 1 to 65535: " + text);
      o.listen_port = static_cast<uint16_t>(n);
      o.has_listen_port = true;
    } else if (flag == "--eap-peer") {
      o.eap_peer = value();
    } else if (flag == "--pin-file") {
      o.pin_file = value();
    } else if (flag == "--log-file") {
      o.log_file = value();
    } else if (flag == "--proxy-echo") {
      o.proxy_echo = true;
    } else if (flag == "--echo") {
      o.echo = true;
    } else if (flag == "--stun") {
      const std::string text = value();
      std::stringstream list(text);
      std::string host;
      while (std::getline(list, host, ',')) {
        if (host.empty()) Fail(kExitBadArguments, "--stun needs HOST[,HOST]: " + text);
        o.stun_hosts.push_back(host);
      }
      if (o.stun_hosts.empty()) Fail(kExitBadArguments, "--stun needs HOST[,HOST]: " + text);
    } else if (flag == "--stun-port") {
      const std::string text = value();
      if (!ParseUint(text, 1, 65535, &n))
        Fail(kExitBadArguments, "--stun-port is 1 to 65535: " + text);
      o.stun_port = static_cast<uint16_t>(n);
      o.has_stun_port = true;
    } else if (std::string error;
               app_server_peer::ParsePeerServiceFlag(flag, value, &o.services, &error)) {
      if (!error.empty()) Fail(kExitBadArguments, error);
    } else if (flag == "--policy-file") {
      o.policy_file = value();
    } else if (flag == "--policy-id") {
      const std::string text = value();
      if (!ParseUint(text, 0, 0x7FFFFFFFu, &n))
        Fail(kExitBadArguments, "--policy-id is 0 to 2147483647: " + text);
      o.policy_id = static_cast<uint32_t>(n);
      o.has_policy_id = true;
    } else if (flag == "--policy-version") {
      const std::string text = value();
      if (!ParseUint(text, 0, 0x7FFFFFFFFFFFFFFFull, &n))
        Fail(kExitBadArguments, "--policy-version is 0 to 9223372036854775807: " + text);
      o.policy_version = static_cast<int64_t>(n);
      o.has_policy_version = true;
    } else {
      Fail(kExitBadArguments, "unknown argument " + flag);
    }
  }
  if (!has_host) Fail(kExitBadArguments, "--host is required");
  if (!has_bgw) Fail(kExitBadArguments, "--bgw is required");
  if (o.keys_file.empty()) Fail(kExitBadArguments, "--keys is required");
  if (!o.has_listen_port) Fail(kExitBadArguments, "--listen-port is required");
  if (o.eap_peer.empty()) Fail(kExitBadArguments, "--eap-peer is required");
  if (o.pin_file.empty()) Fail(kExitBadArguments, "--pin-file is required");
  if (const std::string why = app_server_peer::CheckPeerServiceOptions(o.services); !why.empty())
    Fail(kExitBadArguments, why);
  // Both would listen on S's proxy port.
  if (o.proxy_echo && o.services.proxy)
    Fail(kExitBadArguments, "--proxy-echo and --proxy exclude each other");
  const bool any_policy = !o.policy_file.empty() || o.has_policy_id || o.has_policy_version;
  if (any_policy && (o.policy_file.empty() || !o.has_policy_id || !o.has_policy_version))
    Fail(kExitBadArguments, "--policy-file, --policy-id and --policy-version go together");
  if (o.has_stun_port && o.stun_hosts.empty())
    Fail(kExitBadArguments, "--stun-port goes with --stun");
  if (access(o.eap_peer.c_str(), R_OK) != 0)
    Fail(kExitBadArguments, "cannot read the EAP peer " + o.eap_peer);
  return o;
}

// The first line of the PIN file; the file must be readable by its owner
// only. Never logged.
std::string ReadPin(const std::string& path) {
  std::string pin;
  base::PrivateFileError error;
  if (!base::ReadPrivateFile(base::FilePath(path), 4096, &pin, &error)) {
    if (error == base::PrivateFileError::kOpen)
      Fail(kExitBadArguments, "cannot open the PIN file " + path);
    if (error == base::PrivateFileError::kNotRegular)
      Fail(kExitBadArguments, "the PIN file is not a regular file: " + path);
    Fail(kExitBadArguments, "the PIN file must not be readable by group or others: " + path);
  }
  const size_t end = pin.find_first_of("\r\n");
  if (end != std::string::npos) pin.resize(end);
  if (pin.empty()) Fail(kExitBadArguments, "the PIN file holds no PIN: " + path);
  return pin;
}

// S's entry of a relay test peer host table.
relay_peer::HostRecord ReadKeys(const std::string& path, uint32_t host) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  if (!file) Fail(kExitBadArguments, "cannot read the key file " + path);
  std::vector<relay_peer::HostRecord> hosts;
  std::string error;
  if (!relay_peer::ParseHostFile(text.str(), &hosts, &error))
    Fail(kExitBadArguments, "the key file " + path + ": " + error);
  for (const relay_peer::HostRecord& record : hosts) {
    if (record.host != host) continue;
    if (record.master_key.empty() || record.transport_key.empty() || record.auth_key.empty())
      Fail(kExitBadArguments, "the key file has no master, transport and auth key for host " +
                                  std::to_string(host));
    return record;
  }
  Fail(kExitBadArguments, "the key file has no entry for host " + std::to_string(host));
}

std::string Hex(const char* data, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (size_t i = 0; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(data[i]);
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 15]);
  }
  return out;
}

bool Unhex(const std::string& text, std::string* out) {
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int value = 0;
    for (size_t k = i; k < i + 2; ++k) {
      const char c = text[k];
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                               : -1;
      if (digit < 0) return false;
      value = value * 16 + digit;
    }
    out->push_back(static_cast<char>(value));
  }
  return true;
}

// eap_peer.py --serve as a co-process over two pipes; one exchange at a
// time.
class EapCoProcess {
 public:
  // Starts the script and hands it the PIN on its first line; false when it
  // cannot start.
  bool Start(const std::string& script, const std::string& pin) {
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0) return false;
    if (pipe2(from, O_CLOEXEC) != 0) {
      close(to[0]);
      close(to[1]);
      return false;
    }
    const std::string prefix = Hex(net::kEngineNoncePrefix.data(), net::kEngineNoncePrefix.size());
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      dup2(to[0], 0);
      dup2(from[1], 1);
      execlp("python3", "python3", script.c_str(), "--serve", "--prefix", prefix.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to[0]);
    close(from[1]);
    to_ = to[1];
    from_ = from[0];
    std::string line = pin + "\n";
    const bool sent = WriteAll(line);
    std::fill(line.begin(), line.end(), '\0');
    return sent;
  }

  // One command line, one answer line (without its newline); empty when
  // the script is gone.
  std::string Ask(const std::string& command) {
    std::lock_guard<std::mutex> lock(lock_);
    if (!WriteAll(command + "\n")) return std::string();
    for (;;) {
      const size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      char buffer[4096];
      const ssize_t n = read(from_, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::string();
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }

 private:
  bool WriteAll(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = write(to_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  std::mutex lock_;
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string pending_;  // under lock_
};

// The application server's socket system: work mode 1 with a layer-one
// client to the back gateway and a layer-two server endpoint.
class AppServerSystem : public net::RylQuicSocketSystem {
 public:
  AppServerSystem() : net::RylQuicSocketSystem(net::APP_MODE), layer_one_(this) {}

  net::RylClientLayerOneEngine& layer_one() { return layer_one_; }

  void CoordinateEngineEvent(int32_t layer, int32_t kind, int32_t code, void* data) override {
    LOG(INFO) << "app-server-peer engine event layer=" << layer << " kind=" << kind
              << " code=" << code;
    if (layer != net::RYL_LAYER_1 || tolm_low_port() == nullptr) return;
    // The layer-two packets ride on layer one: the Tolm low port may send
    // while it is up.
    if (code == net::IF_UP) tolm_low_port()->OnEventUp(0);
    if (code == net::IF_DOWN) tolm_low_port()->OnEventDown(0);
    (void)data;
  }

 private:
  net::RylClientLayerOneEngine layer_one_;
};

// The EAP server behind the layer-one node: 64 and 68 from a device, 64
// and 69 back, and the derived layer-two keys stored for the layer-two
// server.
class EapServer : public net::UeCtrlIndicationHandler {
 public:
  EapServer(AppServerSystem* system, app_server_peer::MemoryDatabase* db, EapCoProcess* eap,
            uint32_t host)
      : system_(system), db_(db), eap_(eap), host_(host) {}

  void Handle(int32_t type, uint64_t head, const char* payload, int32_t length) override {
    const auto target = static_cast<uint32_t>(head & 0xFFFFFFFFu);
    const auto sender = static_cast<uint32_t>(head >> 32);
    if (target != host_ || sender == 0 || length < 4) {
      LOG(ERROR) << "app-server-peer: indication " << type << " from " << sender << " to "
                 << target << " (" << length << " bytes) dropped";
      return;
    }
    // The record's own host id must be its sender's.
    uint32_t named = 0;
    std::memcpy(&named, payload, sizeof(named));
    if (named != sender) {
      LOG(ERROR) << "app-server-peer: indication " << type << " from " << sender
                 << " names host " << named << ", dropped";
      return;
    }
    const std::string hex = Hex(payload, static_cast<size_t>(length));
    if (type == kEapRequest) {
      Request(sender, hex);
    } else if (type == kEapInfoRequest) {
      Info(sender, hex);
    }
  }

 private:
  void Send(int32_t type, uint32_t device, const std::string& bytes) {
    system_->layer_one().SendCtrlInidicationFromClient(static_cast<int32_t>(host_), 1, type,
                                                       static_cast<int32_t>(device), bytes.data(),
                                                       static_cast<int32_t>(bytes.size()));
  }

  void Request(uint32_t device, const std::string& hex) {
    const std::string reply = eap_->Ask("req " + hex);
    std::istringstream words(reply);
    std::string verdict, answer_hex, answer;
    words >> verdict >> answer_hex;
    if ((verdict != "ok" && verdict != "refused") || !Unhex(answer_hex, &answer)) {
      LOG(ERROR) << "app-server-peer: the EAP peer gave no answer to the 64 of device " << device;
      return;
    }
    if (verdict == "refused") {
      LOG(ERROR) << "app-server-peer: the 64 of device " << device << " was refused";
      Say("app-server-peer eap refused device=" + std::to_string(device));
    }
    Send(kEapRequest, device, answer);
  }

  void Info(uint32_t device, const std::string& hex) {
    std::string reply = eap_->Ask("info " + hex);
    std::istringstream words(reply);
    std::string verdict, answer_hex, master_hex, transport_hex, auth_hex, suite;
    words >> verdict >> answer_hex >> master_hex >> transport_hex >> auth_hex >> suite;
    std::string answer, master, transport, auth;
    if (verdict != "ok" || !Unhex(answer_hex, &answer) || !Unhex(master_hex, &master) ||
        !Unhex(transport_hex, &transport) || !Unhex(auth_hex, &auth) || suite.empty()) {
      LOG(ERROR) << "app-server-peer: the EAP peer refused the 68 of device " << device;
      return;
    }
    // The id the layer-two server loads for the device's connection.
    const uint64_t id = net::MakeConnectionId(device, host_);
    db_->SaveLayerTwoConnInfo(id, device, host_, suite);
    db_->SaveMasterKey(id, master);
    db_->SaveAllKey(id, transport, auth);
    for (std::string* key :
         {&reply, &master, &transport, &auth, &master_hex, &transport_hex, &auth_hex}) {
      std::fill(key->begin(), key->end(), '\0');
    }
    Send(kEapInfoAnswer, device, answer);
    Say("app-server-peer eap done device=" + std::to_string(device));
  }

  AppServerSystem* const system_;
  app_server_peer::MemoryDatabase* const db_;
  EapCoProcess* const eap_;
  const uint32_t host_;
};

// The socket system's manager slot: the "APP_SERVER" socket manager, seen
// through a thin layer that also marks each device's layer-two connection
// coming up (the node reset that follows a layer-two server's handshake):
// it says so once per connection and tells the manager, whose datagram
// sockets then reach the device.
class PeerSocketManager : public net::TolmSocketManagerIf {
 public:
  explicit PeerSocketManager(std::shared_ptr<net::TolmSocketManagerIf> real)
      : real_(std::move(real)) {}

  const std::shared_ptr<net::TolmSocketManagerIf>& real() const { return real_; }

  void SetHostIp(const net::IPEndPoint& address) override { real_->SetHostIp(address); }
  void SocketIFUPNotify(uint64_t connection_id) override { real_->SocketIFUPNotify(connection_id); }
  void onDataIn(net::tolmSocketNode* node, net::RylQuicDataStream* stream,
                int available) override {
    real_->onDataIn(node, stream, available);
  }
  void dataSendCanWrite(uint64_t connection_id, uint32_t stream_id) override {
    real_->dataSendCanWrite(connection_id, stream_id);
  }
  void OnClosedStream(uint64_t connection_id, uint32_t stream_id) override {
    real_->OnClosedStream(connection_id, stream_id);
  }
  void BlockSocketWrite(uint64_t connection_id, uint32_t stream_id) override {
    real_->BlockSocketWrite(connection_id, stream_id);
  }
  void SocketCanWrite(uint64_t connection_id, uint32_t stream_id, int32_t fd) override {
    real_->SocketCanWrite(connection_id, stream_id, fd);
  }
  void SocketBufferSendDone(uint64_t connection_id, uint32_t stream_id) override {
    real_->SocketBufferSendDone(connection_id, stream_id);
  }
  void ConnectionReset(uint64_t connection_id, uint32_t stream_id) override {
    real_->ConnectionReset(connection_id, stream_id);
  }
  void ClearConnectionCtrlInforWithoutStream(uint64_t connection_id) override {
    real_->ClearConnectionCtrlInforWithoutStream(connection_id);
    real_->SocketIFUPNotify(connection_id);
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (!up_.insert(connection_id).second) return;
    }
    Say("app-server-peer layer-two up device=" + std::to_string(connection_id >> 32) +
        " connection=" + std::to_string(connection_id));
  }
  void AddSocketConnectionCtrlInfor(net::tolmSocketNode* node,
                                    std::shared_ptr<net::ConnectInfoHelper> info) override {
    real_->AddSocketConnectionCtrlInfor(node, std::move(info));
  }
  void OnSocketDataAvailable(net::tolmSocketNode* node, uint32_t stream_id) override {
    real_->OnSocketDataAvailable(node, stream_id);
  }
  int Bind(const std::shared_ptr<net::TolmSocketInfo>& socket, const struct sockaddr* address,
           int length) override {
    return real_->Bind(socket, address, length);
  }
  int DoSelect(net::TolmSelectRequest* request) override { return real_->DoSelect(request); }
  void RemoveSocket(const std::shared_ptr<net::TolmSocketInfo>& socket) override {
    real_->RemoveSocket(socket);
  }

 private:
  const std::shared_ptr<net::TolmSocketManagerIf> real_;
  std::mutex lock_;
  std::set<uint64_t> up_;  // under lock_
};

// Ends the process on SIGTERM or SIGINT, or when standard input closes,
// with _exit: nothing is destroyed while the loops run.
void StartStopWatch(const sigset_t& stop_signals) {
  std::thread([stop_signals] {
    siginfo_t info;
    while (sigwaitinfo(&stop_signals, &info) < 0) {
    }
    std::fflush(stdout);
    _exit(0);
  }).detach();
  std::thread([] {
    char buffer[256];
    for (;;) {
      const ssize_t n = read(STDIN_FILENO, buffer, sizeof(buffer));
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    std::fflush(stdout);
    _exit(0);
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  // The stop signals go to one waiting thread, so block them before any
  // thread starts; the co-process gets an unblocked set back through exec.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const Options o = ParseArguments(argc, argv);
  std::string pin = ReadPin(o.pin_file);
  app_server_peer::PolicySet policy;
  if (!o.policy_file.empty()) {
    std::string error;
    if (!app_server_peer::LoadPolicySet(o.policy_file, o.policy_id, o.policy_version, &policy,
                                        &error)) {
      Fail(kExitBadArguments, error);
    }
  }
  const relay_peer::HostRecord keys = ReadKeys(o.keys_file, o.host);

  base::LoggingSettings logging_settings;
  if (!o.log_file.empty()) {
    logging_settings.logging_dest = base::LOG_TO_FILE;
    logging_settings.log_file = o.log_file;
  } else {
    logging_settings.logging_dest = base::LOG_TO_STDERR;
  }
  base::InitLogging(logging_settings);
  if (o.bgw.address()[0] != 127) {
    LOG(WARNING) << "app-server-peer: the back gateway " << o.bgw.ToString()
                 << " is not a loopback address";
    std::fprintf(stderr, "app-server-peer: warning: the back gateway %s is not a loopback address\n",
                 o.bgw.ToString().c_str());
  }

  static app_server_peer::MemoryDatabase db;
  const uint64_t layer_one_id = LayerOneConnectionId(o.host);
  db.SaveMasterKey(layer_one_id, keys.master_key);
  db.SaveAllKey(layer_one_id, keys.transport_key, keys.auth_key);
  if (!keys.old_transport_key.empty() && !keys.old_auth_key.empty())
    db.SaveOldKey(layer_one_id, keys.old_transport_key, keys.old_auth_key);
  db.SaveLayerOneConnInfo(layer_one_id, o.host, std::string());

  static EapCoProcess eap;
  if (!eap.Start(o.eap_peer, pin)) Fail(kExitStartFailed, "the EAP peer did not start");
  std::fill(pin.begin(), pin.end(), '\0');
  StartStopWatch(stop_signals);

  // One master link, no uplink slaves.
  oxa::param::system_AppServer_UlSlaveCnt().set_value(0);
  oxa::StartModuleThreads();
  if (!oxa::StartEpollModule(oxa::EpollModuleSizes{0, 0, 2}))
    Fail(kExitStartFailed, "the loop pool did not start");

  // The socket layer as the shipped library installs it: the manager maker,
  // the agent, its socket maker and its tolm_* calls.
  static std::shared_ptr<PeerSocketManager> sockets;
  net::TransportMakers makers;
  makers.client_endpoint = &net::MakeRylQuicClientEndPoint;
  makers.node_base = &net::MakeTolmSocketBase;
  makers.tolm_low_port = &net::MakeTolmSocketLowPort;
  makers.server_endpoint = &net::MakeRylQuicSeverEndPoint;
  // The by-pass target's direct sockets; attached at init only when a STUN
  // client factory is installed.
  makers.direct_connection = &net::MakeLayerOneDirectConnection;
  makers.socket_manager = [](const char* name, net::tolmSocketBase* base) {
    sockets = std::make_shared<PeerSocketManager>(net::MakeTolmSocketManager(name, base));
    return std::shared_ptr<net::TolmSocketManagerIf>(sockets);
  };
  makers.socket_agent = []() -> net::TolmSocketAgentIf* {
    return net::TolmSocketAgent::GetInstance();
  };
  net::SetTransportMakers(std::move(makers));
  net::TolmSocketAgent::GetInstance()->SetSocketMaker(&net::CreateTolmSocket);
  net::RegisterTolmSocketAgentCalls();

  if (!o.stun_hosts.empty())
    SetSTUNClientFactory(std::make_shared<KorvaneSTUNClientFactory>(1, o.stun_hosts, o.stun_port));

  // Never destroyed: the process ends with _exit while loop threads run.
  static std::shared_ptr<AppServerSystem> system = std::make_shared<AppServerSystem>();
  system->init(net::APP_MODE);
  if (system->L2QuicEngine() == nullptr || system->tolm_low_port() == nullptr)
    Fail(kExitStartFailed, "the layer-two engine has no Tolm low port");
  system->layer_one().RegisterToQuicEngine();
  system->layer_one().SetDatabaseService(&db);
  system->L2QuicEngine()->set_db(&db);
  if (sockets == nullptr) Fail(kExitStartFailed, "the socket system made no socket manager");
  // S's sockets are bound to its host id; the agent finds S's manager by it.
  const net::IPEndPoint host_address(net::RylClientLayerTwoEngine::PseudoAddress(
                                         static_cast<int32_t>(o.host)).address(),
                                     0);
  sockets->SetHostIp(host_address);
  net::TolmSocketAgent::GetInstance()->SocketManagerRegister(static_cast<int32_t>(o.host),
                                                            sockets->real());
  if (!o.policy_file.empty()) {
    app_server_peer::StartPolicyService(
        o.host, static_cast<uint16_t>(oxa::param::EAPService_Port().value()), policy, &Say);
  }
  if (o.proxy_echo) app_server_peer::StartProxyEcho(o.host, oxa::kTolmProxyTcpPort, &Say);
  if (o.echo) app_server_peer::StartStreamEcho(o.host, kEchoPort, &Say);

  // The layer-two server endpoint binds the low port's first descriptor,
  // the one that takes the packets of unknown layer-two ids.
  net::QuicEngine* l2 = system->L2QuicEngine();
  const net::IPEndPoint l2_local(net::RylClientLayerTwoEngine::PseudoAddress(
                                     static_cast<int32_t>(o.host)).address(),
                                 o.listen_port);
  if (l2->server_endpoint() == nullptr || l2->server_endpoint()->createEndpoint(l2_local) == 0)
    Fail(kExitStartFailed, "the layer-two server endpoint did not start");

  app_server_peer::StartPeerServices(o.services, o.host, &Say);

  static std::shared_ptr<EapServer> eap_server =
      std::make_shared<EapServer>(system.get(), &db, &eap, o.host);
  // A device's by-pass restart stops this end's by-pass of that connection.
  // The endpoint is this program's own maker's (never destroyed).
  static auto* const l2_endpoint = static_cast<net::RylQuicSeverEndPoint*>(l2->server_endpoint());
  static std::shared_ptr<net::StopByPassIndicationHandler> stop_by_pass =
      std::make_shared<net::StopByPassIndicationHandler>(
          [](uint32_t device, uint64_t connection_id) {
            l2_endpoint->SendStopL1ByPassCtrlIndication(static_cast<int32_t>(device),
                                                        connection_id,
                                                        static_cast<int32_t>(device));
          });
  struct Start {
    uint32_t host;
    net::IPEndPoint bgw;
  };
  static Start start{o.host, o.bgw};
  oxa::GetModuleLoop(kEngineModule)
      ->PostTask(FROM_HERE, base::BindOnce([] {
                   const auto ue = static_cast<int32_t>(start.host);
                   net::RylClientLayerOneEngine& one = system->layer_one();
                   if (one.createClientLayerOneEndPoint(
                           ue, LayerOneConnectionId(start.host), ue,
                           net::IPEndPoint(net::IPAddressNumber{0, 0, 0, 0}, 0), start.bgw,
                           net::kDirectionDUL, 0) == 0) {
                     Fail(kExitStartFailed, "no layer-one client to " + start.bgw.ToString());
                   }
                   net::L1ConnectionParam param;
                   param.ue_id = ue;
                   param.gateway_address = net::IPAddressToString(start.bgw.address());
                   param.gateway_port = start.bgw.port();
                   param.callback = [](int32_t ue_id, int32_t, bool success, int32_t error,
                                       void*) {
                     if (!success) {
                       LOG(ERROR) << "app-server-peer: layer one failed, error " << error;
                       return;
                     }
                     net::RylClientLayerOneEngine& engine = system->layer_one();
                     for (int32_t type : {kEapRequest, kEapInfoRequest})
                       engine.RegisterCtrlIndicationHandle(ue_id, 1, type, eap_server);
                     engine.RegisterCtrlIndicationHandle(
                         ue_id, 1, net::StopByPassIndicationHandler::kType, stop_by_pass);
                     Say("app-server-peer layer-one up host=" + std::to_string(start.host));
                   };
                   one.clientConnectRemote(ue, param);
                 }));

  // The main thread has nothing more to do; the stop threads end the process.
  for (;;) pause();
}
