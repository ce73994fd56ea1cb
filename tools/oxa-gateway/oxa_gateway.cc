// oxa-gateway: runs the gateway side of layer one (a front or back gateway)
// on one listening address until SIGTERM or SIGINT.
//
//   oxa-gateway --mode fgw|bgw --listen IP:PORT [--relay IP] [--relay-port-mode 0|1]
//               [--relay-port-base N] [--threads UL,DL,TOTAL] [--initial-key-file FILE]
//               [--param group:name=value]... [--log-file FILE]
//
// Exit status: 0 after a signal; 2 for bad arguments, a refused key file or
// listen address; 1 when the start-up fails otherwise. The reason goes to
// standard error. No key is ever written out.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/file_path.h"
#include "base/file_util.h"
#include "base/logging.h"
#include "base/message_loop.h"
#include "base/waitable_event.h"
#include "base/bind.h"
#include "client/korvane_layer_one_direct_connection.h"
#include "client/ryl_relay.h"
#include "client/ryl_relay_ctrl_if.h"
#include "engine/module_thread_manager.h"
#include "engine/parameter_item.h"
#include "engine/registered_parameters.h"
#include "epoll/epoll_module.h"
#include "quic/core/ip_address_number.h"
#include "quic/core/ip_endpoint.h"
#include "server/gateway_relay_config.h"
#include "server/ryl_quic_sever_end_point.h"
#include "server/ryl_relay_ctrl.h"
#include "tolm/tolm_socket_base.h"
#include "tolm/tolm_socket_low_port.h"
#include "transport/quic_engine.h"
#include "transport/quic_ryl_gw_system.h"
#include "transport/transport_makers.h"

namespace {

constexpr int kExitBadArguments = 2;
constexpr int kExitStartFailed = 1;
// Upper bound for TOTAL in --threads. The refusal message in ParseArguments spells the limit out
// as 20, so the two have to change together.
constexpr int kMaxTotalThreads = 20;
constexpr size_t kInitialKeySize = 16;

// What ParseArguments collects. A mode of 0 stands for "no --mode seen" and is refused at the end.
// The listen address needs its own has_listen flag because port 0 is a valid choice and so can't
// mark a missing one. Without --threads the values are 0, 0 and 2.
struct Options {
  int32_t mode = 0;
  std::string mode_text;
  net::IPEndPoint listen;
  bool has_listen = false;
  std::string relay;
  int32_t relay_port_mode = 0;
  int32_t relay_port_base = 0;
  int32_t ul = 0;
  int32_t dl = 0;
  int32_t total = 2;
  std::string initial_key_file;
  std::vector<std::string> params;
  std::string log_file;
};

// Ends the process with _exit, so no static destructors or exit handlers run; later callers reach
// this while loop threads are already running. Since _exit does not flush stdio either, the
// message is flushed by hand. Callers rely on it not returning and use their values right after
// the check.
[[noreturn]] void Fail(int status, const std::string& reason) {
  std::fprintf(stderr, "oxa-gateway: %s\n", reason.c_str());
  std::fflush(stderr);
  _exit(status);
}

// Accepts a decimal number that fills the whole text and lies in low..high, both ends included. On
// failure *out keeps its old value.
bool ParseInt(const std::string& text, int64_t low, int64_t high, int64_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtoll sets errno only on failure, so an older error must be cleared first. An overflowing
  // number comes back clamped with ERANGE, and "80x" leaves end on the "x"; both are refused.
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  *out = v;
  return true;
}

bool ParseIPv4(const std::string& text, net::IPAddressNumber* out) {
  // The parser also takes IPv6 literals, which give 16 bytes; the size test keeps those out. *out
  // may therefore have been filled even when the result is false.
  return net::ParseIPLiteralToNumber(text, out) && out->size() == 4;
}

bool ParseListen(const std::string& text, net::IPEndPoint* out) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  net::IPAddressNumber address;
  int64_t port = 0;
  if (!ParseIPv4(text.substr(0, colon), &address) ||
      !ParseInt(text.substr(colon + 1), 0, 65535, &port)) {
    return false;
  }
  *out = net::IPEndPoint(address, static_cast<uint16_t>(port));
  return true;
}

Options ParseArguments(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // Takes the argument after the flag and moves the loop's own index past it. Each call consumes
    // one argument, so a branch may call it just once and keeps the text in a variable when an
    // error message needs it again.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail(kExitBadArguments, flag + " needs a value");
      return argv[++i];
    };
    int64_t n = 0;
    if (flag == "--mode") {
      o.mode_text = value();
      if (o.mode_text == "fgw") {
        o.mode = net::RYL_FGW;
      } else if (o.mode_text == "bgw") {
        o.mode = net::RYL_BGW;
      } else {
        Fail(kExitBadArguments, "--mode must be fgw or bgw");
      }
    } else if (flag == "--listen") {
      const std::string text = value();
      if (!ParseListen(text, &o.listen))
        Fail(kExitBadArguments, "--listen needs a dotted IPv4 address and a port: " + text);
      o.has_listen = true;
    } else if (flag == "--relay") {
      o.relay = value();
      net::IPAddressNumber address;
      if (!ParseIPv4(o.relay, &address))
        Fail(kExitBadArguments, "--relay needs a dotted IPv4 address: " + o.relay);
    } else if (flag == "--relay-port-mode") {
      if (!ParseInt(value(), 0, 1, &n)) Fail(kExitBadArguments, "--relay-port-mode is 0 or 1");
      o.relay_port_mode = static_cast<int32_t>(n);
    } else if (flag == "--relay-port-base") {
      if (!ParseInt(value(), 0, 65535, &n))
        Fail(kExitBadArguments, "--relay-port-base is 0 to 65535");
      o.relay_port_base = static_cast<int32_t>(n);
    } else if (flag == "--threads") {
      const std::string text = value();
      int64_t v[3] = {0, 0, 0};
      size_t at = 0;
      // Cuts the text at its first two commas and gives the rest to the third number. For "2,3,8"
      // the pieces start at 0, 2 and 4. With "1,2,3,4" the last piece is "3,4", which ParseInt
      // refuses, so a surplus value isn't dropped silently.
      for (int k = 0; k < 3; ++k) {
        const size_t comma = k < 2 ? text.find(',', at) : std::string::npos;
        if (k < 2 && comma == std::string::npos)
          Fail(kExitBadArguments, "--threads is UL,DL,TOTAL");
        if (!ParseInt(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at),
                      0, 1000, &v[k])) {
          Fail(kExitBadArguments, "--threads is UL,DL,TOTAL: " + text);
        }
        at = comma + 1;
      }
      // UL and DL are shares of TOTAL, not additions to it: "2,3,8" passes, "2,3,4" fails because
      // 5 is more than 4. "0,0,2" is allowed and equals the defaults.
      if (v[2] < 1 || v[2] > kMaxTotalThreads || v[0] + v[1] > v[2])
        Fail(kExitBadArguments, "--threads TOTAL must be 1 to 20 and at least UL+DL: " + text);
      o.ul = static_cast<int32_t>(v[0]);
      o.dl = static_cast<int32_t>(v[1]);
      o.total = static_cast<int32_t>(v[2]);
    } else if (flag == "--initial-key-file") {
      o.initial_key_file = value();
    } else if (flag == "--param") {
      o.params.push_back(value());
    } else if (flag == "--log-file") {
      o.log_file = value();
    } else {
      Fail(kExitBadArguments, "unknown argument " + flag);
    }
  }
  // Checked after the loop so that the flags may come in any order. A repeated flag replaces its
  // earlier value, except --param, which adds to the list.
  if (o.mode == 0) Fail(kExitBadArguments, "--mode is required");
  if (!o.has_listen) Fail(kExitBadArguments, "--listen is required");
  return o;
}

// Applies the --param settings in command-line order. It ends the process at the first bad one, so
// the start-up never goes on with part of the settings refused.
void ApplyParameters(const Options& o) {
  for (const std::string& p : o.params) {
    // Both searches find the first match, so "system:relay_enabled=1" splits into "system",
    // "relay_enabled" and "1", and the value itself may hold more colons or equals signs. "a=b:c"
    // is refused because its equals sign comes before the colon.
    const size_t colon = p.find(':');
    const size_t equals = p.find('=');
    if (colon == std::string::npos || equals == std::string::npos || equals < colon)
      Fail(kExitBadArguments, "--param is group:name=value: " + p);
    const std::string group = p.substr(0, colon);
    const std::string name = p.substr(colon + 1, equals - colon - 1);
    const std::string value = p.substr(equals + 1);
    // These two are turned away before the parameter handler sees them, so the command line can't
    // change them whatever the value is.
    if (group == "system" &&
        (name == "null_encrypt_disabled" || name == "ignore_recv_number_value")) {
      Fail(kExitBadArguments, "--param " + group + ":" + name + " cannot be set");
    }
    // A result of 0 is taken to mean that no parameter has this group and name, which turns a
    // misspelt name into a start-up error.
    if (oxa::ParameterItem::handlerParameterChange(group.c_str(), name.c_str(), value.c_str()) ==
        0) {
      Fail(kExitBadArguments, "--param names no parameter: " + group + ":" + name);
    }
  }
}

// Exactly 16 bytes, readable by its owner only; never logged.
std::string ReadInitialKey(const std::string& path) {
  std::string key;
  base::PrivateFileError error;
  // Asks for one byte more than a key holds, so that a file that is too long shows up as a wrong
  // size below instead of passing as its first 16 bytes. A line break counts too: 16 characters
  // and a newline make 17 bytes and are refused.
  if (!base::ReadPrivateFile(base::FilePath(path), kInitialKeySize + 1, &key, &error)) {
    if (error == base::PrivateFileError::kOpen)
      Fail(kExitBadArguments, "cannot open the initial key file " + path);
    if (error == base::PrivateFileError::kNotRegular)
      Fail(kExitBadArguments, "the initial key file is not a regular file: " + path);
    Fail(kExitBadArguments,
         "the initial key file must not be readable by group or others: " + path);
  }
  if (key.size() != kInitialKeySize)
    Fail(kExitBadArguments, "the initial key file must hold exactly 16 bytes: " + path);
  return key;
}

}  // namespace

int main(int argc, char** argv) {
  // The stop signals go to one waiting thread, so block them before any
  // thread starts.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const Options o = ParseArguments(argc, argv);

  base::LoggingSettings logging_settings;
  if (!o.log_file.empty()) {
    logging_settings.logging_dest = base::LOG_TO_FILE;
    logging_settings.log_file = o.log_file;
  } else {
    logging_settings.logging_dest = base::LOG_TO_STDERR;
  }
  base::InitLogging(logging_settings);

  ApplyParameters(o);
  // Has to be read after ApplyParameters, because --param system:relay_enabled=... may just have
  // changed it. The rest of main uses this one copy.
  const bool relay_enabled = oxa::param::system_relay_enabled().value() != 0;
  if (relay_enabled && o.relay.empty())
    Fail(kExitBadArguments, "--relay is required while system:relay_enabled is on");
  std::string initial_key;
  if (!o.initial_key_file.empty()) initial_key = ReadInitialKey(o.initial_key_file);

  // Used for the log line and the failure message; the relay code gets the mode and base
  // themselves through SetGatewayRelayConfig. In mode 1 a base of 5 gives 20005. In mode 0 the
  // base is ignored and the port is 12200.
  const int32_t relay_port = o.relay_port_mode == 1 ? o.relay_port_base + 20000 : 12200;
  if (relay_enabled) {
    net::SetGatewayRelayConfig(
        net::GatewayRelayConfig{o.relay, o.relay_port_mode, o.relay_port_base});
    // Searching backwards from position 0 can match at the start only, so this is a prefix test.
    // Another address is warned about but still used.
    if (o.relay.rfind("127.", 0) != 0) {
      LOG(WARNING) << "oxa-gateway: the relay " << o.relay
                   << " is not a loopback address; the relay link is plain TCP and carries keys";
    }
  }
  LOG(INFO) << "oxa-gateway starting mode=" << o.mode_text << " listen=" << o.listen.ToString()
            << " relay=" << (relay_enabled ? o.relay : std::string("none")) << ":"
            << (relay_enabled ? relay_port : 0);

  // Set before the module threads start, and the same total goes to the epoll module, so both work
  // from one number.
  oxa::param::system_protocol_thread_num().set_value(o.total);
  oxa::StartModuleThreads();
  if (!oxa::StartEpollModule(oxa::EpollModuleSizes{o.dl, o.ul, o.total}))
    Fail(kExitStartFailed, "the loop pool did not start");

  // Stop: one thread takes the signal, however far the start-up got.
  static std::atomic<net::RylQuicSeverEndPoint*> listening{nullptr};
  // Both pointers are static because the detached thread uses them for the rest of the process.
  // They stay null until main has got that far, so the thread acts on what exists when the signal
  // comes: neither, the system alone, or both.
  static std::atomic<net::QuicRylGWSystem*> starting{nullptr};
  std::thread([stop_signals] {
    siginfo_t info;
    int signal_number;
    do {
      // sigwaitinfo returns -1 when it is interrupted, which is no reason to stop, so it is called
      // again.
      signal_number = sigwaitinfo(&stop_signals, &info);
    } while (signal_number < 0);
    LOG(INFO) << "oxa-gateway stopping on " << (signal_number == SIGINT ? "SIGINT" : "SIGTERM");
    // Ends a relay wait of the endpoint's creation.
    if (net::QuicRylGWSystem* system = starting.load()) system->RequestStop();
    if (net::RylQuicSeverEndPoint* endpoint = listening.load()) {
      base::WaitableEvent stopped;
      endpoint->StopIntake(&stopped);
      // The wait is bounded: if the endpoint doesn't report back within 2 seconds, the process
      // ends all the same.
      stopped.TimedWait(base::TimeDelta::FromSeconds(2));
    }
    std::fflush(stderr);
    std::fflush(stdout);
    // A second signal stays blocked and pending: it is ignored.
    _exit(0);
  }).detach();

  // The gateway system of the work mode (never destroyed: the process ends
  // with _exit while loop threads still run) builds its layer-one engine
  // through these makers.
  net::TransportMakers makers;
  makers.server_endpoint = &net::MakeRylQuicSeverEndPoint;
  makers.tolm_low_port = &net::MakeTolmSocketLowPort;
  // The node of each connection: its streams 2 (control indications) and
  // 3 to 10, which a gateway serves.
  makers.node_base = &net::MakeTolmSocketBase;
  // The by-pass target's direct sockets.
  makers.direct_connection = &net::MakeLayerOneDirectConnection;
  if (relay_enabled) {
    net::SetRylRelayCtrlMaker(&net::MakeRylRelayControl);
    makers.relay = &net::MakeRylRelay;
  }
  // The makers have to be in place before InitQuicModule below builds the engine with them.
  net::SetTransportMakers(std::move(makers));
  oxa::SetGatewaySystemInitHook(&net::InitGatewaySystem);
  net::QuicRylGWSystem* system =
      o.mode == net::RYL_FGW ? static_cast<net::QuicRylGWSystem*>(net::QuicRylFrontGWSystem::GetInstance())
                             : net::QuicRylBackGWSystem::GetInstance();
  // Published before the start-up steps that may wait for the relay, so that a signal arriving
  // during them can reach RequestStop.
  starting.store(system);
  // The key goes in before InitQuicModule, so the system already has it when its engine is built.
  // Without a key file the call is skipped.
  if (!initial_key.empty() && !system->SetInitialKey(initial_key))
    Fail(kExitBadArguments, "the initial key was refused");
  std::fill(initial_key.begin(), initial_key.end(), '\0');
  if (!oxa::InitQuicModule(o.mode) || system->L1QuicEngine() == nullptr)
    Fail(kExitStartFailed, "the gateway system did not start");
  net::QuicEngine* engine = system->L1QuicEngine();

  // The endpoint's creation waits for the relay link; a relay that refuses
  // the first try ends the start-up instead.
  if (relay_enabled && (engine->relay_if() == nullptr || engine->relay_if()->Connect() != 0))
    Fail(kExitStartFailed, "the relay " + o.relay + ":" + std::to_string(relay_port) +
                               " did not accept the relay link");

  const std::string address = net::IPAddressToString(o.listen.address());
  const uint32_t created = o.mode == net::RYL_FGW
                               ? net::CreateFgwServerEndPoint(address.c_str(), o.listen.port())
                               : net::CreateBgwServerEndPoint(address.c_str(), o.listen.port());
  // Gives null both when there is no server endpoint and when it is of another type; each counts
  // as a failed listen below.
  auto* endpoint = dynamic_cast<net::RylQuicSeverEndPoint*>(engine->server_endpoint());
  // A created value of 0 means failure, so the count is asked for a non-zero one only. The number
  // is printed as endpoint= on the ready line.
  const int32_t number = created != 0 ? system->ServerEndPointCount(created) : 0;
  const net::IPEndPoint bound =
      endpoint != nullptr ? endpoint->GetListeningAddress() : net::IPEndPoint();
  if (endpoint == nullptr || number <= 0 || bound.address().empty())
    Fail(kExitBadArguments, "cannot listen on " + o.listen.ToString());
  // Stored before the ready line is printed, so a signal sent in answer to that line finds the
  // endpoint and stops its intake first.
  listening.store(endpoint);
  std::printf("oxa-gateway listening %s endpoint=%d\n", bound.ToString().c_str(), number);
  // Standard output is fully buffered when it is a pipe, so without the flush a program waiting
  // for the ready line would not see it.
  std::fflush(stdout);

  // The main thread has nothing more to do; the signal thread ends the process.
  for (;;) pause();
}
