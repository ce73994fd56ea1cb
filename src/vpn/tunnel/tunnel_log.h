// Trace lines of the tunnel: ("vpn", "Debug") and ("vpn", "Infor"), each
// "<qualified operation> <fragments>". Nothing is formatted while off.
#ifndef VPN_TUNNEL_TUNNEL_LOG_H_
#define VPN_TUNNEL_TUNNEL_LOG_H_

#include "engine/registered_parameters.h"

#define VPN_DEBUG_LOG(op, format, ...) \
  LOGITEM_PRINTF(::oxa::channel::vpn_Debug(), "%s " format, op, ##__VA_ARGS__)
#define VPN_INFOR_LOG(op, format, ...) \
  LOGITEM_PRINTF(::oxa::channel::vpn_Infor(), "%s " format, op, ##__VA_ARGS__)

// The invariant every tunnel object checks: it runs on its tunnel loop.
#define CHECK_TUNNEL_LOOP(loop) CHECK(base::MessageLoop::current() == (loop))

#endif  // VPN_TUNNEL_TUNNEL_LOG_H_
