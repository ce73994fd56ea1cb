/*
 * Builds the shared logger on first use and never deletes it, so the reference stays valid even
 * during static destruction.
 */
#include "device/provision/provision_log.h"

namespace oxa {

ModuleLogger& ProvisionLogger() {
  static ModuleLogger* logger = new ModuleLogger("DeviceProvisionHandler");
  return *logger;
}

}  // namespace oxa
