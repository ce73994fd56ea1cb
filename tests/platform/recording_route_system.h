// A RouteServiceSystem that changes nothing outside itself: it keeps routes,
// addresses, link states and the resolver file in memory and records every
// change as one line, for the route service core's tests and fuzz target.
#ifndef TESTS_PLATFORM_RECORDING_ROUTE_SYSTEM_H_
#define TESTS_PLATFORM_RECORDING_ROUTE_SYSTEM_H_

#include <arpa/inet.h>
#include <errno.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/local_service_protocol.h"
#include "platform/route_service_core.h"

namespace platform {

// Changes report their outcome as an errno value, 0 for success, and add a line to actions only if
// they took place; the cut resolver write is the exception, as it fails and is still recorded.
// Tests set the public fields directly to prepare a state or a failure. Sessions keep a pointer to
// this object, so it has to outlive them.
class RecordingRouteSystem : public RouteServiceSystem {
 public:
  // lo (1), eth0 (2) 192.0.2.2/24 with the default route via 192.0.2.1,
  // the service's oxatun0 (5), a foreign TUN vpn0 (7).
  RecordingRouteSystem() {
    LinkRow lo, eth, tun, foreign;
    lo.index = 1, lo.name = "lo";
    eth.index = 2, eth.name = "eth0";
    tun.index = 5, tun.name = "oxatun0", tun.is_tun = true, tun.tun_type = 1, tun.tun_persist = true;
    foreign.index = 7, foreign.name = "vpn0", foreign.is_tun = true, foreign.tun_type = 1;
    links = {lo, eth, tun, foreign};
    addresses = {{inet_addr("127.0.0.1"), 8, 1}, {inet_addr("192.0.2.2"), 24, 2}};
  }

  int AddRoute(const ServiceRoute& r) override {
    // The counter runs only while a failure is set. With the value 1, the first add passes and the
    // second fails, as does each add after it. A failed add leaves no route and no line.
    if (fail_adds_after >= 0 && adds++ >= fail_adds_after) return ENETUNREACH;
    // A route is a duplicate only if the whole record is equal; it is then refused and not stored
    // twice.
    if (std::find(routes.begin(), routes.end(), r) != routes.end()) return EEXIST;
    routes.push_back(r);
    actions.push_back("add route " + Text(r));
    return 0;
  }
  int DeleteRoute(const ServiceRoute& r) override {
    auto it = std::find(routes.begin(), routes.end(), r);
    // Deleting a route that is not there fails and leaves no line, so a test can tell a real
    // removal from a needless one.
    if (it == routes.end()) return ESRCH;
    routes.erase(it);
    actions.push_back("del route " + Text(r));
    return 0;
  }
  // Added addresses go to tunnel_addresses, not to the list that Addresses returns, so that list
  // keeps showing the starting state.
  int AddAddress(const ServiceAddress& a) override {
    if (std::find(tunnel_addresses.begin(), tunnel_addresses.end(), a) != tunnel_addresses.end()) return EEXIST;
    tunnel_addresses.push_back(a);
    actions.push_back("add address " + FormatIpv4(a.local) + " peer " + FormatIpv4(a.peer) + " dev " +
                      std::to_string(a.interface_index));
    return 0;
  }
  int DeleteAddress(const ServiceAddress& a) override {
    auto it = std::find(tunnel_addresses.begin(), tunnel_addresses.end(), a);
    if (it == tunnel_addresses.end()) return EADDRNOTAVAIL;
    tunnel_addresses.erase(it);
    actions.push_back("del address " + FormatIpv4(a.local) + " dev " + std::to_string(a.interface_index));
    return 0;
  }
  // Each call is recorded, even one that leaves the link as it was.
  int SetLinkUp(int32_t index, bool up) override {
    if (up) {
      up_links.insert(index);
    } else {
      up_links.erase(index);
    }
    actions.push_back(std::string(up ? "up " : "down ") + std::to_string(index));
    return 0;
  }
  std::vector<LinkRow> Links() override { return links; }
  std::vector<AddressRow> Addresses() override { return addresses; }
  bool DefaultRoute(uint32_t* gateway, int32_t* index) override {
    *gateway = inet_addr("192.0.2.1");
    *index = 2;
    return true;
  }
  bool ReadResolvConf(std::string* bytes) override {
    *bytes = resolv;
    return true;
  }
  bool WriteResolvConf(const std::string& bytes) override {
    if (resolv_read_only) return false;
    // The write fails, yet the old content is gone, so the caller has to write the old bytes again
    // to repair it. With cut_writes at 1, that second write succeeds.
    if (cut_writes > 0) {
      --cut_writes;
      resolv.clear();
      actions.push_back("cut resolv");
      return false;
    }
    resolv = bytes;
    // Only the size is recorded; a test that cares about the content has to compare resolv itself.
    actions.push_back("write resolv " + std::to_string(bytes.size()));
    return true;
  }

  static std::string Text(const ServiceRoute& r) {
    return FormatIpv4(r.destination) + "/" + std::to_string(r.prefix_length) + " via " + FormatIpv4(r.gateway) +
           " dev " + std::to_string(r.interface_index);
  }

  std::vector<LinkRow> links;
  std::vector<AddressRow> addresses;
  // Starts empty: the default route is reported by DefaultRoute but is not an entry here.
  std::vector<ServiceRoute> routes;
  std::vector<ServiceAddress> tunnel_addresses;
  std::set<int32_t> up_links;
  std::string resolv = "nameserver 192.0.2.53\nsearch example.org\nnameserver 192.0.2.54\n";
  bool resolv_read_only = false;
  // Writes that fail after the file was cut, as on a full disk.
  int cut_writes = 0;
  // The add that fails with ENETUNREACH (-1: none), counted from 0.
  int fail_adds_after = -1;
  int adds = 0;
  std::vector<std::string> actions;
};

}  // namespace platform

#endif  // TESTS_PLATFORM_RECORDING_ROUTE_SYSTEM_H_
