// nat_device: the device of the direct-path tests, run in the device's
// namespace by tests/e2e/nat/direct_path_test.py. It activates, waits for the
// layer-one by-pass result, echoes seeded data through the application
// server and stops, reporting each step as one "nat_device ..." line on
// standard output (the engine's own progress lines go to device.out).
//
//   nat_device --otap-port N --gateway-port N --pin PIN --password PW
//              [--stun-off] [--bytes N] [--seed S] [--chunk N]
//              [--bypass-wait-ms MS] [--server-host H] [--echo-port P]
//              [--hold-at BYTES] [--announce-hole-test] [--stop-on-line]
//   nat_device --otap-suffix      (prints the OTAP server's PIN-hash suffix)
//
// --hold-at stops the writer once that many bytes are written, prints
// "nat_device hold sent=N" and goes on when a line arrives on standard
// input. --announce-hole-test prints "nat_device hole-test self=IP:PORT
// remote=IP:PORT" (the public endpoints) once the device's hole test starts.
// --stop-on-line waits after the transfer for a line on standard input
// before it stops the engine: the stream's reset is the peer's only sign of
// its end, and a stop right after the close can take the connection away
// before a lost reset is sent again.
// Exit status 0 when the transfer completed and the engine stopped, 1
// otherwise, 2 for bad arguments.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "device/provision/provision_messages.h"
#include "nat_device.h"

namespace {

int report_fd = 1;

void Say(const std::string& line) {
  const std::string text = "nat_device " + line + "\n";
  (void)!write(report_fd, text.data(), text.size());
}

[[noreturn]] void Usage(const std::string& why) {
  std::fprintf(stderr, "nat_device: %s\n", why.c_str());
  std::_Exit(2);
}

uint64_t Number(const char* text, const char* flag) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') Usage(std::string(flag) + " needs a number");
  return value;
}

// Waits up to |ms| for a line on standard input.
bool LineOnInput(int ms) {
  pollfd p = {0, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return false;
  char c;
  while (read(0, &c, 1) == 1)
    if (c == '\n') return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--otap-suffix") == 0) {
    std::printf("%s\n", oxa::kOtapPinHashSuffix);
    return 0;
  }
  nat_test::DeviceOptions options;
  uint64_t bytes = 16u << 20, seed = 1, chunk = 65536, hold_at = 0;
  int bypass_wait_ms = 60000;
  uint32_t server_host = 2;
  uint16_t echo_port = 7;
  bool announce_hole_test = false;
  bool stop_on_line = false;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage(flag + " needs a value");
      return argv[++i];
    };
    if (flag == "--otap-port") {
      options.otap_port = static_cast<int>(Number(value(), "--otap-port"));
    } else if (flag == "--gateway-port") {
      options.gateway_port = static_cast<uint16_t>(Number(value(), "--gateway-port"));
    } else if (flag == "--pin") {
      options.pin = value();
    } else if (flag == "--password") {
      options.password = value();
    } else if (flag == "--stun-off") {
      options.stun_client_off = true;
    } else if (flag == "--bytes") {
      bytes = Number(value(), "--bytes");
    } else if (flag == "--seed") {
      seed = Number(value(), "--seed");
    } else if (flag == "--chunk") {
      chunk = Number(value(), "--chunk");
      if (chunk == 0 || chunk > (1u << 20)) Usage("--chunk is 1 to 1048576");
    } else if (flag == "--bypass-wait-ms") {
      bypass_wait_ms = static_cast<int>(Number(value(), "--bypass-wait-ms"));
    } else if (flag == "--server-host") {
      server_host = static_cast<uint32_t>(Number(value(), "--server-host"));
    } else if (flag == "--echo-port") {
      echo_port = static_cast<uint16_t>(Number(value(), "--echo-port"));
    } else if (flag == "--announce-hole-test") {
      announce_hole_test = true;
    } else if (flag == "--stop-on-line") {
      stop_on_line = true;
    } else if (flag == "--hold-at") {
      hold_at = Number(value(), "--hold-at");
    } else {
      Usage("unknown argument " + flag);
    }
  }
  if (options.otap_port <= 0 || options.gateway_port == 0 || options.pin.empty() ||
      options.password.empty())
    Usage("--otap-port, --gateway-port, --pin and --password are required");

  // The engine writes progress lines on standard output: they go to a file,
  // the report keeps the original descriptor.
  report_fd = nat_test::MoveStandardOutputTo("device.out");
  if (report_fd < 0) Usage("cannot open device.out");

  nat_test::NatDevice device;
  std::string error;
  if (!device.Activate(options, 120000, &error)) {
    Say("failed " + error);
    std::fprintf(stderr, "%s", device.History().c_str());
    std::_Exit(1);
  }
  Say("running");
  if (announce_hole_test) {
    // The log is read from its start, so a test that began before Running
    // is found. Never joined: it ends with its deadline or the process.
    std::thread([] {
      const std::optional<std::string> line =
          nat_test::WaitForLogLine("debug.log", nat_test::kHoleTestLine, 180000);
      if (!line) return;
      auto field = [&](const char* name) {
        const size_t at = line->find(name);
        if (at == std::string::npos) return std::string("none");
        const size_t from = at + std::strlen(name);
        return line->substr(from, line->find(' ', from) - from);
      };
      Say("hole-test self=" + field(" self real=") + " remote=" + field(" remote real="));
    }).detach();
  }
  const nat_test::ByPassResult bypass = device.WaitForByPass(bypass_wait_ms);
  Say("bypass reported=" + std::to_string(bypass.reported) + " on=" + std::to_string(bypass.on) +
      " nat_type=" + std::to_string(bypass.nat_type));

  if (bypass.on) {
    const bool sending = nat_test::WaitForLogText("debug.log", nat_test::kDirectSendLine, 15000);
    Say(std::string("direct-send ") + (sending ? "on" : "not seen"));
  }
  const int fd = nat_test::ConnectStream(server_host, echo_port);
  bool ok = fd >= 0;
  if (!ok) Say("failed tolm_connect: " + std::string(std::strerror(errno)));
  if (ok) {
    bool held = false;
    auto on_sent = [&](uint64_t sent) {
      if (hold_at == 0 || held || sent < hold_at) return;
      held = true;
      Say("hold sent=" + std::to_string(sent));
      if (!LineOnInput(60000)) Say("hold ended without a line");
    };
    const nat_test::TransferResult t =
        nat_test::EchoTransfer(fd, bytes, seed, chunk, 240000, on_sent);
    Say("transfer sent=" + std::to_string(t.sent) + " sent_sha256=" + t.sent_sha256 +
        " received=" + std::to_string(t.received) + " received_sha256=" + t.received_sha256 +
        (t.error.empty() ? "" : " error=" + t.error));
    ok = t.error.empty();
  }
  if (stop_on_line && !LineOnInput(120000)) Say("stop wait ended without a line");
  const bool stopped = device.Stop(30000);
  Say(stopped ? "stopped" : "failed no DeviceStopedIndication");
  if (!ok || !stopped) std::fprintf(stderr, "%s", device.History().c_str());
  // Engine threads run on: no static destructor may pull the ground away.
  std::_Exit(ok && stopped ? 0 : 1);
}
