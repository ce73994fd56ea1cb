/*
 * Returns a fixed string with static storage; callers must not free it.
 */
#include "base/ryl_version.h"

namespace base {

const char* GetRylVersion() { return "1.2.7.788.b7da98e"; }

}  // namespace base
