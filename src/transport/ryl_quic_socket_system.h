// RylQuicSocketSystem: the socket system of one work mode. Only the members
// the loop pool, the low port and the proxy read exist so far.
#ifndef TRANSPORT_RYL_QUIC_SOCKET_SYSTEM_H_
#define TRANSPORT_RYL_QUIC_SOCKET_SYSTEM_H_

#include <cstdint>

namespace net {

enum WorkModeType : int32_t {
  UE_MODE = 0,
  APP_MODE = 1,
  RYL_FGW = 2,
  RYL_BGW = 3,
  WORK_MODE_MAX = 4,
};

class RylQuicSocketSystem {
 public:
  explicit RylQuicSocketSystem(int32_t work_mode) : work_mode_(work_mode) {}
  virtual ~RylQuicSocketSystem() {}

  int32_t WorkMode() const { return work_mode_; }
  // The mode text that prefixes the socket layers' log lines.
  const char* GetModeName() const { return GetModeName(work_mode_); }
  static const char* GetModeName(int32_t mode) {
    switch (mode) {
      case UE_MODE: return " UE_MODE  ";
      case APP_MODE: return " APP_MODE ";
      case RYL_FGW: return " RYL_FGW ";
      case RYL_BGW: return " RYL_BGW ";
      default: return "ERROR SYSTEM";
    }
  }

 private:
  int32_t work_mode_;
};

}  // namespace net

#endif  // TRANSPORT_RYL_QUIC_SOCKET_SYSTEM_H_
