// What the VPN connection layer needs of the device: its host id, its
// application servers and whether it is Running. The production form asks
// the device endpoint; tests install a double.
#ifndef VPN_CONNECTION_VPN_DEVICE_INFO_H_
#define VPN_CONNECTION_VPN_DEVICE_INFO_H_

#include <cstdint>
#include <vector>

namespace net {

class VpnDeviceInfo {
 public:
  virtual ~VpnDeviceInfo() = default;
  // The device's host id and its application servers' host ids, in order.
  // False when no device endpoint is registered (or its list is empty).
  virtual bool GetDeviceInfo(uint32_t* host_id, std::vector<uint32_t>* app_servers) = 0;
  // Launch status Running (7). A missing endpoint counts as not Running.
  virtual bool IsDeviceRunning() = 0;
};

// The installed form; the device endpoint's unless a test installed one.
VpnDeviceInfo* GetVpnDeviceInfo();
// Null restores the production form. Not thread-safe against users: install
// before the connection layer runs.
void SetVpnDeviceInfo(VpnDeviceInfo* info);

}  // namespace net

#endif  // VPN_CONNECTION_VPN_DEVICE_INFO_H_
