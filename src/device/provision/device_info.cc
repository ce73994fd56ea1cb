#include "device/provision/device_info.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/tolm_endpoint_config.h"

namespace oxa {
namespace {

template <size_t N>
void FillField(char (&field)[N], TolmEndpointConfig& config, const char* item) {
  // The host record always carries the items; a missing one stays empty
  // rather than being added (and logged) here.
  if (!config.HasConfig(item)) return;
  const std::string text = config.GetString(item, false, "");
  std::memcpy(field, text.data(), std::min(text.size(), N));
}

}  // namespace

std::shared_ptr<DeviceInfo> CreateDeviceInfo(TolmEndpointConfig& config) {
  auto info = std::make_shared<DeviceInfo>();
  std::memset(info.get(), 0, sizeof(DeviceInfo));
  FillField(info->device_model, config, "dev_prov_dev_model");
  FillField(info->serial_number, config, "dev_prov_dev_serial");
  FillField(info->os_type, config, "dev_prov_dev_os_type");
  FillField(info->os_version, config, "dev_prov_dev_os_ver");
  FillField(info->software_version, config, "dev_prov_dev_soft_ver");
  return info;
}

}  // namespace oxa
