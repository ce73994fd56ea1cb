/*
 * Keeps the application's stored default-route address current and reports later changes to
 * RadioManager. InitLocalAddress stores a starting pair of adapter and address without notifying;
 * the watcher thread then sleeps until the platform signals a change and has CheckAddressChange
 * compare a new lookup with the stored pair.
 */
#include "engine/app/ip_change_watcher.h"

#include <memory>

#include "base/bind.h"
#include "base/logging.h"
#include "base/platform_thread.h"
#include "device/radio_manager.h"
#include "engine/app/device_application.h"

namespace oxa {

namespace {
constexpr int32_t kConnectionType = 1;
constexpr int32_t kReportedMtu = 1350;
constexpr size_t kWatcherStackSize = 128 * 1024;
}  // namespace

void InitLocalAddress(DeviceApplication* application) {
  int32_t index = -1;
  std::string address;
  if (platform::GetDefaultRouteAddress(&index, &address))
    application->SetLocalAddress(index, address);
  else
    application->SetLocalAddress(-1, "0.0.0.0");
}

bool CheckAddressChange(DeviceApplication* application) {
  int32_t index = -1;
  std::string address;
  // A failed lookup keeps the old pair, so losing the route and regaining the same address and
  // adapter notifies nobody.
  if (!platform::GetDefaultRouteAddress(&index, &address)) return false;
  if (address == application->GetLocalAddress() && index == application->adapter_index())
    return false;
  // Stored before the notification, so an observer that asks the application already gets the new
  // address.
  application->SetLocalAddress(index, address);
  RadioManager::NotifyObserversOfNetworkChange(
      std::make_shared<NetworkChangeInfo>(kConnectionType, address, kReportedMtu));
  LOG(INFO) << "notify RadioManager ip changed, new_ip=" << address;
  return true;
}

// The thread keeps the raw pointer and loops without an exit, so |application| must outlive it.
void StartIpChangeWatcher(DeviceApplication* application) {
  bool started = base::PlatformThread::CreateNonJoinable(
      kWatcherStackSize,
      base::BindOnce(
          [](DeviceApplication* app) {
            // Subscribed before the first wait, so no change is missed.
            platform::AddressChangeNotifier notifier;
            if (!notifier.is_valid()) {
              LOG(ERROR) << "IpChangeWatcher: no address change notifications, watcher ends";
              return;
            }
            for (;;) {
              if (notifier.WaitForChange(base::TimeDelta::Max())) CheckAddressChange(app);
            }
          },
          application),
      "IpChangeWatcher");
  if (!started) LOG(ERROR) << "IpChangeWatcher: thread could not be started";
}

}  // namespace oxa
