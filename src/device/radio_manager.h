// The radio manager tells network-change observers that the device's network
// changed. Notifications are synchronous on the notifying thread (the
// address watcher's); observers post their real work elsewhere.
//
// The observer list is guarded by a lock that is held across a notification
// and that the notifying thread may take again: an observer may add or
// remove observers from inside its callback (removal takes effect in the
// running pass, addition from the next pass), and another thread's add or
// remove waits for the pass to end, so no observer is called after its
// removal returned.
#ifndef DEVICE_RADIO_MANAGER_H_
#define DEVICE_RADIO_MANAGER_H_

#include <cstdint>
#include <memory>
#include <string>

namespace oxa {

// One network change.
class NetworkChangeInfo {
 public:
  NetworkChangeInfo(int32_t type, std::string address, int32_t mtu = 0)
      : connection_type_(type), ip_address_(std::move(address)), mtu_(mtu) {}

  int32_t connection_type() const { return connection_type_; }
  const std::string& ip_address() const { return ip_address_; }
  int32_t mtu() const { return mtu_; }
  // "ConnectionType: <type>, IPAddress: <address>"; the MTU is not shown.
  std::string ToString() const;

 private:
  int32_t connection_type_;
  std::string ip_address_;
  int32_t mtu_;
};

class NetworkChangeObserver {
 public:
  virtual void OnNetworkChanged(std::shared_ptr<NetworkChangeInfo> info) = 0;
  virtual void OnScreenStateChanged(int32_t state) = 0;
  virtual ~NetworkChangeObserver() = default;
};

class RadioManager {
 public:
  class Factory {
   public:
    virtual ~Factory() = default;
    virtual RadioManager* CreateRadioManager() = 0;
  };

  virtual ~RadioManager();
  virtual int32_t GetCurrentConnectionType() const = 0;

  // A second factory is an invariant failure.
  static void SetFactory(Factory* factory);
  // Null (logged) without a factory.
  static RadioManager* Create();
  static RadioManager* GetInstance();

  static void AddNetworkChangeObserver(NetworkChangeObserver* observer);
  static void RemoveNetworkChangeObserver(NetworkChangeObserver* observer);
  static void NotifyObserversOfNetworkChange(std::shared_ptr<NetworkChangeInfo> info);
  static void NotifyObserversOfScreenStateChange(int32_t state);

  // 0 without an instance.
  static int32_t ConnectionType();
  static bool IsOffline() { return ConnectionType() == 6; }
  static bool IsConnectionCellular(int32_t type) { return type >= 3 && type <= 5; }

 protected:
  // Makes itself the instance; a second instance is an invariant failure.
  RadioManager();
};

// The application's radio manager: always connection type 1.
class DefaultRadioManager : public RadioManager {
 public:
  int32_t GetCurrentConnectionType() const override { return 1; }

  class Factory : public RadioManager::Factory {
   public:
    RadioManager* CreateRadioManager() override { return new DefaultRadioManager(); }
  };
};

}  // namespace oxa

#endif  // DEVICE_RADIO_MANAGER_H_
