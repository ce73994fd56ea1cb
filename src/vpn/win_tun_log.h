// The TUN service's log lines: "WinTunService INFO LOG: ", the qualified
// operation name, ", " and the message.
#ifndef VPN_WIN_TUN_LOG_H_
#define VPN_WIN_TUN_LOG_H_

#include "base/logging.h"

#define WIN_TUN_LOG(operation) LOG(INFO) << "WinTunService INFO LOG: WinTunService::" operation ", "

#endif  // VPN_WIN_TUN_LOG_H_
