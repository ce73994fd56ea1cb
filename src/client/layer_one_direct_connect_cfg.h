// One NAT detection's result, also the description of a peer, and the names
// of the NAT types it carries.
#ifndef CLIENT_LAYER_ONE_DIRECT_CONNECT_CFG_H_
#define CLIENT_LAYER_ONE_DIRECT_CONNECT_CFG_H_

#include <cstdint>

#include "quic/core/ip_endpoint.h"

namespace net {

enum NatType : int32_t {
  NatType_Unknown = 0,
  NatType_DirectMapping = 1,
  NatType_EndpointIndependentMapping = 2,
  NatType_AddressDependentMapping = 3,
  NatType_AddressAndPortDependentMapping = 4,
};
inline constexpr int32_t kNatTypeCount = 5;

struct NatTypeDesc {
  int32_t type;
  const char* name;
};
inline constexpr NatTypeDesc NatType_Result_desc[kNatTypeCount] = {
    {NatType_Unknown, "NatType_Unknown"},
    {NatType_DirectMapping, "NatType_DirectMapping"},
    {NatType_EndpointIndependentMapping, "NatType_EndpointIndependentMapping"},
    {NatType_AddressDependentMapping, "NatType_AddressDependentMapping"},
    {NatType_AddressAndPortDependentMapping, "NatType_AddressAndPortDependentMapping"},
};

// The row's name; types outside the table have none ("NatType_Invalid").
inline const char* NatTypeName(int32_t type) {
  return type >= 0 && type < kNatTypeCount ? NatType_Result_desc[type].name : "NatType_Invalid";
}

// 0.0.0.0 port 0: what a detection that found nothing reports.
inline IPEndPoint AnyIPv4EndPoint() { return IPEndPoint(IPAddressNumber(4, 0), 0); }

struct LayerOneDirectConnectCfg {
  // Non-zero when the STUN binding test succeeded.
  int32_t can_bypass = 0;
  // One of NatType_Result_desc's types.
  int32_t nat_type = 0;
  // The local address and port the detection used.
  IPEndPoint self_local_address = AnyIPv4EndPoint();
  // What the NAT mapped it to, as the STUN server saw it.
  IPEndPoint self_real_address = AnyIPv4EndPoint();
};

}  // namespace net

#endif  // CLIENT_LAYER_ONE_DIRECT_CONNECT_CFG_H_
