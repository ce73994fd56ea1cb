// The device end of the direct-path tests and benchmark: the engine as
// liboxa.so has it (the application archive linked in), driven through its
// C exports from activation to Running, then data on a layer-two stream to
// the application server's echo port through the device's application
// sockets, which sit on the layer-two socket driver (streams 256 and up).
//
// The activation runs against the OTAP test server; the application server
// (app-server-peer --echo with a policy set) answers the EAP exchange,
// serves the policy and echoes each stream, naming its SHA-256 at its end.
#ifndef TESTS_E2E_NAT_NAT_DEVICE_H_
#define TESTS_E2E_NAT_NAT_DEVICE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace nat_test {

struct DeviceOptions {
  int otap_port = 0;                    // the OTAP test server on localhost
  uint16_t gateway_port = 0;            // the front gateway's port (its address comes from OTAP)
  std::string user = "erin@example.org";
  std::string pin;                      // the OTAP and EAP PIN
  std::string password;                 // the database credential the policy asks for
  bool stun_client_off = false;
};

// What the layer-one by-pass result (event 20, indication type 2) said.
struct ByPassResult {
  bool reported = false;  // false: none within the deadline
  bool on = false;        // "bypass:1 ; "
  int nat_type = -1;
  std::string details;
};

// SHA-256 of a transfer, in lowercase hex.
struct TransferResult {
  uint64_t sent = 0;
  uint64_t received = 0;
  std::string sent_sha256;
  std::string received_sha256;
  std::string error;  // empty when both directions completed
};

// The engine's process-wide exports stand behind one device per process.
class NatDevice {
 public:
  NatDevice() = default;
  NatDevice(const NatDevice&) = delete;
  NatDevice& operator=(const NatDevice&) = delete;

  // InitEngine, SetConfig (the databases and debug.log in the current
  // directory), StartEngine and the provisioning entry; returns once the
  // device is Running (layer two up, the policy stored), within
  // |deadline_ms|. False with |error| set otherwise.
  bool Activate(const DeviceOptions& options, int deadline_ms, std::string* error);
  // Waits up to |deadline_ms| for the by-pass result.
  ByPassResult WaitForByPass(int deadline_ms);
  // StopEngine, then event 17 within |deadline_ms|.
  bool Stop(int deadline_ms);

  // Every status and event seen so far, one per line ("status P,L,S" or
  // "event C TEXT"), for a failure's message.
  std::string History() const;
};

// The engine prints its progress lines on standard output: this sends them
// to the file |path| (created, mode 0600) and gives a duplicate of the
// original standard output for the program's own report, or -1 when either
// cannot be opened.
int MoveStandardOutputTo(const char* path);

// Waits up to |deadline_ms| until the file at |path| (the engine's
// debug.log) holds |text|, watching it with inotify; true when it does.
// Event 10 reports a successful hole test before the peer's answer switches
// the device's direct path on for sending: the switch is only in the log.
bool WaitForLogText(const std::string& path, const std::string& text, int deadline_ms);
// The same, giving the rest of the first line holding |text| (none when no
// such line came within the deadline).
std::optional<std::string> WaitForLogLine(const std::string& path, const std::string& text,
                                          int deadline_ms);

// The device's log line when its hole test starts: " self real=IP:PORT ...
// remote real=IP:PORT" follows.
inline constexpr char kHoleTestLine[] = "LayerOneDirectSocketHelper::StartHoleTest fd=";

// The device's log line once the direct path sends.
inline constexpr char kDirectSendLine[] =
    "HandleNATHoleResponse start send MSG_DEVICE_NAT_BYPASS_START";

// A stream to |port| of application server |server_host| through the
// device's application sockets: its descriptor, or -1 (errno set).
int ConnectStream(uint32_t server_host, uint16_t port);

// Writes |bytes| of the data seeded by |seed| on |fd| in |chunk|-byte
// writes while a second thread reads the echo until as many bytes came
// back (or |deadline_ms| passed), then closes |fd|. |on_sent|, when set, is
// called on the writing thread after each write with the bytes written so
// far; it may block (a test holds the writer there while it changes the
// path).
TransferResult EchoTransfer(int fd, uint64_t bytes, uint64_t seed, size_t chunk, int deadline_ms,
                            const std::function<void(uint64_t)>& on_sent = nullptr);

// The seeded data's bytes [offset, offset + length) into |out|.
void SeededBytes(uint64_t seed, uint64_t offset, size_t length, char* out);

}  // namespace nat_test

#endif  // TESTS_E2E_NAT_NAT_DEVICE_H_
