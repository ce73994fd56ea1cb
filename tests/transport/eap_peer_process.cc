/*
 * Starts the Python peer with the expected values as flags and turns calls into its one-line
 * commands. Binary values travel as hexadecimal, so no zero byte, space or line break can upset
 * the line protocol.
 */
#include "transport/eap_peer_process.h"

#include <gtest/gtest.h>

#include "quic/crypto/ryl_nonce_prefix.h"

namespace transport_test {

EapPeerProcess::EapPeerProcess(const EapPeerExpectations& expect)
    : process_({OXA_PYTHON, OXA_EAP_PEER, "--pin", expect.pin, "--host", std::to_string(expect.host),
                "--prefix", Hex(std::string(net::kEngineNoncePrefix)), "--app-id", expect.app_id,
                "--pin-id", expect.pin_id, "--user", expect.user, "--record", Hex(expect.record),
                "--info-json", Hex(expect.info_json)}) {}

std::string EapPeerProcess::Ask(const std::string& command) {
  const std::string reply = process_.Ask(command);
  const bool ok = reply.rfind("ok ", 0) == 0;
  // Prints just the first 8 characters of the command, which keeps long payloads out of the
  // failure message.
  EXPECT_TRUE(ok) << command.substr(0, 8) << ": " << reply;
  return ok ? reply.substr(3) : std::string();
}

std::string EapPeerProcess::Answer(const char* command, const std::string& payload,
                                   const std::string& variant) {
  return Unhex(Ask(std::string(command) + " " + Hex(payload) + " " + variant));
}

}  // namespace transport_test
