// The channels of the provisioning code: the module logger
// "DeviceProvisionHandler" shared by the handler, its messages and the
// bootstrap store.
#ifndef DEVICE_PROVISION_PROVISION_LOG_H_
#define DEVICE_PROVISION_PROVISION_LOG_H_

#include "engine/module_logger.h"

namespace oxa {

// Lives until process exit.
ModuleLogger& ProvisionLogger();

}  // namespace oxa

#define PROV_INFO(...) LOGITEM_PRINTF(::oxa::ProvisionLogger().info(), __VA_ARGS__)
#define PROV_ERROR(...) LOGITEM_PRINTF(::oxa::ProvisionLogger().error(), __VA_ARGS__)

#endif  // DEVICE_PROVISION_PROVISION_LOG_H_
