// The connection layer's log switches: "nwtcp:DebugLog" gates the data-path
// trace lines, "nwtcp:InfoLog" the lifecycle lines. Failure lines are
// written whatever the switches say. Most lines begin with "[<thread id>],".
#ifndef VPN_CONNECTION_NW_TCP_LOG_H_
#define VPN_CONNECTION_NW_TCP_LOG_H_

#include "base/logging.h"
#include "base/platform_thread.h"
#include "engine/parameter_item.h"

namespace oxa {
namespace param {
OXA_DECLARE_PARAMETER_INT32(nwtcp_DebugLog);
OXA_DECLARE_PARAMETER_INT32(nwtcp_InfoLog);
OXA_DECLARE_PARAMETER_INT32(nwtcp_ios_nw_read_max_len);
}  // namespace param
}  // namespace oxa

namespace net {

inline bool NwDebugLogOn() { return oxa::param::nwtcp_DebugLog().value() != 0; }
inline bool NwInfoLogOn() { return oxa::param::nwtcp_InfoLog().value() != 0; }

}  // namespace net

#define NW_TID_ "[" << ::base::PlatformThread::CurrentId() << "],"
#define NW_DEBUG_LOG LOG_IF(INFO, ::net::NwDebugLogOn()) << NW_TID_
#define NW_INFO_LOG LOG_IF(INFO, ::net::NwInfoLogOn()) << NW_TID_
// Always written.
#define NW_LOG LOG(INFO) << NW_TID_
#define NW_PLAIN_LOG LOG(INFO)

#endif  // VPN_CONNECTION_NW_TCP_LOG_H_
