// The default-route address of the device and the detached watcher thread
// that reports its changes to the radio manager.
#ifndef ENGINE_APP_IP_CHANGE_WATCHER_H_
#define ENGINE_APP_IP_CHANGE_WATCHER_H_

#include "base/time.h"
#include "platform/default_route.h"

namespace oxa {

class DeviceApplication;

// Reads the default-route address into |application| ("0.0.0.0" and -1
// when there is none).
void InitLocalAddress(DeviceApplication* application);

// One look after a change notification: when the lookup succeeds and the
// address or the adapter differ from what |application| keeps, stores the
// new pair and notifies the radio manager. True when it notified.
bool CheckAddressChange(DeviceApplication* application);

// Starts the detached watcher thread (runs until the process exits).
void StartIpChangeWatcher(DeviceApplication* application);

}  // namespace oxa

#endif  // ENGINE_APP_IP_CHANGE_WATCHER_H_
