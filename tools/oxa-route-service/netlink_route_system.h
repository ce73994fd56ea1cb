// The route service's RouteServiceSystem on the running kernel: rtnetlink
// requests it builds itself (never a shell or a child process), and the
// resolver file at the one path fixed at start.
#ifndef TOOLS_OXA_ROUTE_SERVICE_NETLINK_ROUTE_SYSTEM_H_
#define TOOLS_OXA_ROUTE_SERVICE_NETLINK_ROUTE_SYSTEM_H_

#include <string>
#include <vector>

#include "platform/route_service_core.h"

namespace oxa_route_service {

class NetlinkRouteSystem : public platform::RouteServiceSystem {
 public:
  NetlinkRouteSystem(std::string resolv_conf, std::vector<std::string> own_devices)
      : resolv_conf_(std::move(resolv_conf)), own_devices_(std::move(own_devices)) {}

  int AddRoute(const platform::ServiceRoute& route) override;
  int DeleteRoute(const platform::ServiceRoute& route) override;
  int AddAddress(const platform::ServiceAddress& address) override;
  int DeleteAddress(const platform::ServiceAddress& address) override;
  int SetLinkUp(int32_t index, bool up) override;
  std::vector<platform::LinkRow> Links() override;
  std::vector<platform::AddressRow> Addresses() override;
  bool DefaultRoute(uint32_t* gateway, int32_t* interface_index) override;
  bool ReadResolvConf(std::string* bytes) override;
  bool WriteResolvConf(const std::string& bytes) override;

 private:
  const std::string resolv_conf_;
  const std::vector<std::string> own_devices_;
};

}  // namespace oxa_route_service

#endif  // TOOLS_OXA_ROUTE_SERVICE_NETLINK_ROUTE_SYSTEM_H_
