// The PIN-hash suffix for the C host program, which hands it to the OTAP
// test server: one definition, shared with the device code.
#include "device/provision/provision_messages.h"

extern "C" const char* OxaTestOtapSuffix() { return oxa::kOtapPinHashSuffix; }
