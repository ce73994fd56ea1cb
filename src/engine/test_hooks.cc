/*
 * Logs a test-end marker and supplies a constant host id.
 */
#include "engine/test_hooks.h"

#include "base/logging.h"

int OnL2DataTestEnd(const char*, const char*, const void*, const void*) {
  LOG(INFO) << "L2_data_tpt_test_end";
  return 0;
}

// The string is never freed, so the reference stays valid until the process ends.
const std::string& GetTestHostId() {
  static const std::string* const host_id = new std::string("0.0.0.2");
  return *host_id;
}
