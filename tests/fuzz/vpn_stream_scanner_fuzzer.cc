// A script of appends, targets and scans against the connection layer's
// stream buffer and scanner, every delivery checked against a string model.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/quiet_logging.h"
#include "vpn/stream_scanner_model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  oxa_fuzz::QuietLogging();
  std::string failure;
  if (!net::testing_model::RunScannerScript(data, size, &failure)) abort();
  return 0;
}
