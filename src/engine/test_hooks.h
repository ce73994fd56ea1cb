// Hooks the engine carries for its own testing, driven by "test" parameters.
#ifndef ENGINE_TEST_HOOKS_H_
#define ENGINE_TEST_HOOKS_H_

#include <string>

// Change handler of test:L2DataTestEnd: marks the end of a layer-two
// throughput test in the log, whatever the new value.
int OnL2DataTestEnd(const char* group, const char* name, const void* old_value,
                    const void* new_value);

// Dotted host id of the sample provisioning response ("0.0.0.2").
const std::string& GetTestHostId();

#endif  // ENGINE_TEST_HOOKS_H_
