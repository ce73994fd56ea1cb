// TunDevice: an attachment to a persistent Linux TUN device (IFF_TUN,
// IFF_NO_PI) that already exists; the engine never creates one. Discovery
// reads the links over rtnetlink, so it sees the caller's network namespace.
#ifndef PLATFORM_TUN_DEVICE_H_
#define PLATFORM_TUN_DEVICE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

constexpr uint32_t kUnknownInterfaceIndex = 0xFFFFFFFFu;

// Whether |prefix| can name TUN devices: 1 to 10 characters of [a-z0-9]
// (room for an index within the 15 characters of an interface name).
bool IsValidTunPrefix(std::string_view prefix);

// TUN devices without packet information whose names begin with
// |prefix| (case-sensitive), in ascending index.
std::vector<std::string> FindTunDevices(std::string_view prefix);

class TunDevice {
 public:
  // Opens /dev/net/tun (non-blocking, close-on-exec) and attaches it to the
  // device |name| exclusively. Null with |*error| set when that fails
  // (EBUSY: another holds it), and ENODEV when the name is no persistent
  // device any more: an attach that created a device is closed at once, so
  // the kernel removes what it just made.
  static std::unique_ptr<TunDevice> Open(const std::string& name, int* error);
  // Closes the descriptor, once.
  ~TunDevice();
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  // if_nametoindex; kUnknownInterfaceIndex when unknown.
  uint32_t index() const;
  // SIOCGIFMTU; false with errno set when the device is gone.
  bool GetMtu(uint32_t* mtu) const;

  // One packet each, non-blocking: -1 with errno (EAGAIN when none waits).
  ssize_t Read(uint8_t* buffer, size_t size);
  ssize_t Write(const uint8_t* data, size_t size);

 private:
  TunDevice(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

  const int fd_;
  const std::string name_;
};

}  // namespace platform

#endif  // PLATFORM_TUN_DEVICE_H_
