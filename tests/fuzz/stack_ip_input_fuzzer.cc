// One packet from the device into a fresh stack that has the listener, an
// established connection and UDP blocks: no input may fail an assertion,
// crash, leak or leave the stack's invariants broken.
#include <cstddef>
#include <cstdint>

#include "stack_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  stack_fuzz::Fresh();
  stack_fuzz::Input(data, size);
  stack_fuzz::CheckInvariants();
  for (int i = 0; i < 4; ++i) stack_fuzz::Tick();
  stack_fuzz::CheckInvariants();
  stack_fuzz::Finish();
  return 0;
}
