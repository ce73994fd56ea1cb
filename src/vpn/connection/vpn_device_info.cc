/*
 * Answers the VPN layer's questions about the device from the default device endpoint, behind a
 * process-wide pointer that can be swapped. The endpoint is looked up afresh on each call, so a
 * restart shows at the next one.
 */
#include "vpn/connection/vpn_device_info.h"

#include <atomic>

#include "base/logging.h"
#include "device/device_status.h"
#include "device/tolm_device_endpoint_imp.h"
#include "device/tolm_endpoint.h"

namespace net {

namespace {

class DeviceEndpointInfo : public VpnDeviceInfo {
 public:
  bool GetDeviceInfo(uint32_t* host_id, std::vector<uint32_t>* app_servers) override {
    std::vector<oxa::L2TargetHost> targets;
    if (!oxa::get_default_tolm_device_info(host_id, &targets)) return false;
    // Cleared only after the look-up succeeds, so a failed call leaves the caller's vector as it
    // was.
    app_servers->clear();
    for (const auto& target : targets) app_servers->push_back(target.host_id);
    return true;
  }

  bool IsDeviceRunning() override {
    uint32_t host_id = 0;
    std::vector<uint32_t> servers;
    if (!GetDeviceInfo(&host_id, &servers)) return false;
    // A restart may release the endpoint between the two look-ups.
    auto* endpoint = dynamic_cast<oxa::TolmDeviceEndpoint*>(
        oxa::TolmEndpointContainer::GetInstance()->GetEndpoint(host_id));
    if (!endpoint) {
      LOG(INFO) << "NWConnectionPoller::IsDeviceRunning, device endpoint gone, host_id="
                << host_id;
      return false;
    }
    return endpoint->GetStatus().launch_status == oxa::kLaunchRunning;
  }
};

std::atomic<VpnDeviceInfo*> g_installed{nullptr};

}  // namespace

VpnDeviceInfo* GetVpnDeviceInfo() {
  // Made on first use and never deleted, so the pointer stays valid until the process ends.
  static auto* production = new DeviceEndpointInfo;
  VpnDeviceInfo* installed = g_installed.load(std::memory_order_acquire);
  return installed ? installed : production;
}

// Ownership stays with the caller: the replaced object is not deleted here.
void SetVpnDeviceInfo(VpnDeviceInfo* info) { g_installed.store(info, std::memory_order_release); }

}  // namespace net
