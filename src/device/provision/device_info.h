// The device information record that the EAP authentication request carries
// to the network engine: fixed-width text fields, not NUL-terminated when a
// text fills its field.
#ifndef DEVICE_PROVISION_DEVICE_INFO_H_
#define DEVICE_PROVISION_DEVICE_INFO_H_

#include <memory>

namespace oxa {

class TolmEndpointConfig;

struct DeviceInfo {
  char device_model[256];      // "dev_prov_dev_model"
  char serial_number[64];      // "dev_prov_dev_serial"
  char os_type[16];            // "dev_prov_dev_os_type"
  char os_version[32];         // "dev_prov_dev_os_ver"
  char software_version[64];   // "dev_prov_dev_soft_ver"
};
static_assert(sizeof(DeviceInfo) == 432, "the record is 432 bytes");

// A zeroed record with the first bytes of each item's text (items are read
// without adding them; a missing one is empty).
std::shared_ptr<DeviceInfo> CreateDeviceInfo(TolmEndpointConfig& config);

}  // namespace oxa

#endif  // DEVICE_PROVISION_DEVICE_INFO_H_
