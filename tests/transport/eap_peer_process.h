// tests/transport/eap_peer.py as a co-process of the test: one per test,
// over two pipes, one command line and one answer line at a time. The
// script computes the application server's side of the device's EAP
// exchange without our crypto code; it speaks hexadecimal.
#ifndef TESTS_TRANSPORT_EAP_PEER_PROCESS_H_
#define TESTS_TRANSPORT_EAP_PEER_PROCESS_H_

#include <cstdint>
#include <string>

#include "transport/python_co_process.h"

namespace transport_test {

// What the script checks the device's messages against (every flag of its
// checking mode).
struct EapPeerExpectations {
  std::string pin;
  uint32_t host = 0;
  std::string app_id;
  std::string pin_id;
  std::string user;
  std::string record;     // the 432-byte device record
  std::string info_json;  // the device-information JSON text
};

class EapPeerProcess {
 public:
  // The engine nonce prefix comes from the device's own constant.
  explicit EapPeerProcess(const EapPeerExpectations& expect);

  // The script's answer to |command| after "ok "; a failed check ("bad
  // ...") fails the running test and gives "".
  std::string Ask(const std::string& command);
  // The answer bytes to the device's |payload| ("req" for a 64, "info" for
  // a 68) under the script's |variant| ("" for an honest server).
  std::string Answer(const char* command, const std::string& payload, const std::string& variant);

 private:
  // Closing its input at destruction ends the script, which is reaped.
  PythonCoProcess process_;
};

}  // namespace transport_test

#endif  // TESTS_TRANSPORT_EAP_PEER_PROCESS_H_
