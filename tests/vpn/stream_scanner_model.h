// Runs a script of appends, targets and scans against NWTCPStreamBuffer and
// NWTCPStreamScanner and checks every delivery against a plain string model
// of the stream. Shared by the unit test (random scripts) and the fuzzer.
#ifndef TESTS_VPN_STREAM_SCANNER_MODEL_H_
#define TESTS_VPN_STREAM_SCANNER_MODEL_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace net {
namespace testing_model {

// True when every delivery matched; otherwise |failure| says which step.
bool RunScannerScript(const uint8_t* script, size_t size, std::string* failure);

}  // namespace testing_model
}  // namespace net

#endif  // TESTS_VPN_STREAM_SCANNER_MODEL_H_
