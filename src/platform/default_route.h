// The IPv4 default route and its adapter's address, read over rtnetlink, and
// a notifier for IPv4 address and route changes (a route change counts as
// an address change: it can move the default route to another adapter).
#ifndef PLATFORM_DEFAULT_ROUTE_H_
#define PLATFORM_DEFAULT_ROUTE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/time.h"

namespace platform {

// One IPv4 route with destination 0.0.0.0/0.
struct DefaultRouteRow {
  int32_t interface_index;
  uint32_t metric;
};

// The row with the smallest metric, the first of equal ones; -1 when the
// list is empty.
int SelectDefaultRoute(const std::vector<DefaultRouteRow>& rows);

// The default-route adapter's index and its first IPv4 address (dotted).
// False (logged at the information level) when there is no default route,
// the adapter has no IPv4 address, or the kernel cannot be asked.
bool GetDefaultRouteAddress(int32_t* adapter_index, std::string* address);

// A netlink socket subscribed to IPv4 address and route changes.
class AddressChangeNotifier {
 public:
  AddressChangeNotifier();
  ~AddressChangeNotifier();
  AddressChangeNotifier(const AddressChangeNotifier&) = delete;
  AddressChangeNotifier& operator=(const AddressChangeNotifier&) = delete;

  bool is_valid() const { return fd_ >= 0; }
  // For a poll(2) array of the caller's own (POLLIN).
  int fd() const { return fd_; }
  // Reads every message queued, without waiting; true when any change (or an
  // overrun, which may hide one) was reported.
  bool Drain();
  // Waits until at least one change was reported (reading every message
  // queued), or until |timeout| passed (TimeDelta::Max(): no limit). True
  // when a change came.
  bool WaitForChange(base::TimeDelta timeout);

 private:
  int fd_ = -1;
};

}  // namespace platform

#endif  // PLATFORM_DEFAULT_ROUTE_H_
