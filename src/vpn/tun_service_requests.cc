/*
 * Encodes each request for the local service as a byte payload and passes it to Send, which frames
 * it, chooses the reply timeout for its type and waits for the answer. Route requests take their
 * records from the builders in tun_routes or from the caller and flatten them with RecordBytes.
 * Nothing is remembered between calls, so pairing a Set with its Restore is the caller's task.
 */
#include "vpn/tun_service_requests.h"

#include "base/logging.h"
#include "vpn/local_service_client.h"

namespace net {

namespace {

bool Send(const ServiceSocketRef& s, uint8_t type, const std::vector<uint8_t>& payload) {
  if (!s) return false;
  const std::vector<uint8_t> request = platform::BuildRequest(type, payload);
  // BuildRequest reports an oversized payload by an empty result. The test is on the built request
  // and not on the payload, because the Restore requests carry an empty payload on purpose.
  if (request.empty()) {
    LOG(INFO) << "WinTunService INFO LOG: WinTunService::SendRequestAndWaitResponse, error: type="
              << platform::RequestTypeName(type) << " payload does not fit its buffer";
    return false;
  }
  return SendRequestAndWaitResponse(*s, request.data(), request.size(), type, ServiceReplyTimeoutMs(type),
                                    platform::kReplySize);
}

std::vector<uint8_t> RecordBytes(const std::vector<platform::RouteRecord>& records) {
  std::vector<uint8_t> payload;
  // Records are appended in list order, so a subnet's gateway route stays ahead of its two halves.
  for (const platform::RouteRecord& r : records) platform::AppendRouteRecord(&payload, r);
  return payload;
}

}  // namespace

bool SetTunnelDns(const ServiceSocketRef& s, const std::string& guid, const std::string& name,
                  const std::string& dns) {
  std::vector<uint8_t> payload;
  // The append order is the payload's layout. Swapping two texts would still build a request, but
  // with the values in the wrong places.
  platform::AppendText(&payload, guid);
  platform::AppendText(&payload, name);
  platform::AppendText(&payload, dns);
  return Send(s, platform::TYPE_SET_TUNNEL_DNS, payload);
}

bool SetOtherNetDnsToLocal(const ServiceSocketRef& s, const std::string& guid) {
  std::vector<uint8_t> payload;
  platform::AppendText(&payload, guid);
  return Send(s, platform::TYPE_SET_OTHER_NET_DNS_TO_LOCAL, payload);
}

bool RestoreOtherNetDns(const ServiceSocketRef& s) { return Send(s, platform::TYPE_RESTORE_OTHER_NET_DNS, {}); }

bool SetDefaultRoute(const ServiceSocketRef& s, uint32_t next_hop, uint32_t tun_index) {
  // Both half routes travel in one request, so one reply covers the whole address space.
  return Send(s, platform::TYPE_SET_DEFAULT_ROUTE, RecordBytes(DefaultRouteRecords(next_hop, tun_index)));
}

bool RestoreDefaultRoute(const ServiceSocketRef& s) { return Send(s, platform::TYPE_RESTORE_DEFAULT_ROUTE, {}); }

bool RedirectLocalSubnetToVpn(const ServiceSocketRef& s, const std::vector<LocalSubnet>& subnets,
                              uint32_t next_hop, uint32_t tun_index) {
  // Tested before the empty list, which would otherwise report success without a connection.
  if (!s) return false;
  if (subnets.empty()) {
    LOG(INFO) << "WinTunService INFO LOG: WinTunService::RedirectLocalSubnetToVpn, warn: "
                 "set_local_subnet_to_vpn find no subnet can be redirect!";
    return true;
  }
  size_t left_out = 0;
  const std::vector<platform::RouteRecord> records = LocalSubnetRecords(subnets, next_hop, tun_index, &left_out);
  // Leaving subnets out is only logged; the result still tells whether the request for the others
  // succeeded.
  if (left_out > 0) {
    LOG(INFO) << "WinTunService INFO LOG: WinTunService::RedirectLocalSubnetToVpn, warn: local subnets left out "
                 "of the tunnel: "
              << left_out;
  }
  return Send(s, platform::TYPE_SET_LOCAL_SUBNET_ROUTE, RecordBytes(records));
}

bool RestoreLocalSubnetRoute(const ServiceSocketRef& s) {
  return Send(s, platform::TYPE_RESTORE_LOCAL_SUBNET_ROUTE, {});
}

bool FlushArp(const ServiceSocketRef& s, uint32_t tun_index) {
  std::vector<uint8_t> payload;
  // The index is written little-endian, unlike the network-order addresses in route records.
  platform::AppendU32Le(&payload, tun_index);
  return Send(s, platform::TYPE_FLUSH_ARP, payload);
}

bool SetBypassAppServerIp(const ServiceSocketRef& s, const std::vector<platform::RouteRecord>& records) {
  if (!s) return false;
  // Follows the connection test, so a missing connection fails even when there is nothing to send.
  if (records.empty()) return true;
  return Send(s, platform::TYPE_SET_BYPASS_APP_SERVER_IP, RecordBytes(records));
}

bool RestoreBypassAppServerIp(const ServiceSocketRef& s) {
  return Send(s, platform::TYPE_RESTORE_BYPASS_APP_SERVER_IP, {});
}

bool SetTunnelAddress(const ServiceSocketRef& s, const platform::TunnelAddress& address) {
  std::vector<uint8_t> payload;
  platform::AppendTunnelAddress(&payload, address);
  return Send(s, platform::TYPE_SET_TUNNEL_ADDRESS, payload);
}

}  // namespace net
