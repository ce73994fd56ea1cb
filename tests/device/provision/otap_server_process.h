// Runs tools/otap_test_server/otap_test_server.py for a test that runs under
// tests/netns_wrapper.sh (the server's certificate, the CA that the test
// trusts and the script's path come from the wrapper's variables). The
// server shares the PIN-hash suffix with the device code and records the
// body it received; see the script's header for the answer modes.
#ifndef TESTS_DEVICE_PROVISION_OTAP_SERVER_PROCESS_H_
#define TESTS_DEVICE_PROVISION_OTAP_SERVER_PROCESS_H_

#include <sys/types.h>

#include <string>

namespace oxa_test {

struct OtapServerOptions {
  // The user's PIN that the server checks "pin_hash" against.
  std::string pin;
  // The answer body for a request that passes the server's checks.
  std::string answer;
  // Record the request, then never answer.
  bool silent = false;
  // A certificate of an unknown CA instead of the test CA's.
  bool rogue_certificate = false;
};

class OtapServerProcess {
 public:
  OtapServerProcess() = default;
  // Closes the server's standard input (it exits on that) and reaps it.
  ~OtapServerProcess();
  OtapServerProcess(const OtapServerProcess&) = delete;
  OtapServerProcess& operator=(const OtapServerProcess&) = delete;

  // Why this process cannot run the server (not under the wrapper); empty
  // when it can.
  static std::string Unavailable();

  // Starts the server and waits (with a deadline) for its port. Files go to
  // the current directory. False with |error| set on failure.
  bool Start(const OtapServerOptions& options, std::string* error);

  int port() const { return port_; }
  // "https://<host>:<port>/otap".
  std::string Url(const std::string& host = "127.0.0.1") const;

  // Whether a request arrived; its exact body; the server's verdict on it
  // ("ok" or "bad: <why>"). The server writes both before it answers.
  bool Received() const;
  std::string Body() const;
  std::string Verdict() const;

 private:
  std::string record_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int port_ = 0;
};

}  // namespace oxa_test

#endif  // TESTS_DEVICE_PROVISION_OTAP_SERVER_PROCESS_H_
