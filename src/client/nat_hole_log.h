// One line on the ("NAT_HOLE", "Infor") channel, where every part of the
// layer-one by-pass logs.
#ifndef CLIENT_NAT_HOLE_LOG_H_
#define CLIENT_NAT_HOLE_LOG_H_

#include <string>

#include "engine/registered_parameters.h"

namespace net {

inline void NatHoleLog(const std::string& line) {
  oxa::LogItem& channel = oxa::channel::NAT_HOLE_Infor();
  if (channel.IsEnabled()) channel.Printf(__FILE__, __LINE__, "%s", line.c_str());
}

}  // namespace net

#endif  // CLIENT_NAT_HOLE_LOG_H_
