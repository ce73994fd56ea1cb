// RylQuicSocketSystem: the socket system of one work mode. Only the members
// the loop pool, the low ports, the proxy and the QUIC clients read exist so
// far. Everything stays inline: the epoll area reads it without linking the
// transport library.
#ifndef TRANSPORT_RYL_QUIC_SOCKET_SYSTEM_H_
#define TRANSPORT_RYL_QUIC_SOCKET_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/logging.h"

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
  virtual ~RylQuicSocketSystem() { ClearInitialKey(); }

  // The sink of the engine events that the layer engines and QUIC clients
  // raise. The data is read only during the call. Systems that handle
  // events override it; here an event is only logged.
  virtual void CoordinateEngineEvent(int32_t layer, int32_t kind, int32_t code, void* data) {
    (void)data;
    LOG(INFO) << "RylQuicSocketSystem::CoordinateEngineEvent not handled, layer=" << layer
              << " kind=" << kind << " code=" << code;
  }

  // The transport's initial connection key, with which the client and server
  // key managers start when a connection has no stored keys. Exactly 16
  // bytes; any other length is refused with a log line and leaves none.
  // Nothing built in: a gateway or a test sets it. Never logged.
  bool SetInitialKey(std::string_view key) {
    ClearInitialKey();
    if (key.size() != kInitialKeySize) {
      LOG(ERROR) << "RylQuicSocketSystem::SetInitialKey refused a key of " << key.size()
                 << " bytes, need " << kInitialKeySize;
      return false;
    }
    initial_key_.assign(key.data(), key.size());
    return true;
  }
  // Empty when none is set.
  const std::string& initial_key() const { return initial_key_; }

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
  static constexpr size_t kInitialKeySize = 16;

  void ClearInitialKey() {
    // Volatile stores, so that the wipe of a dying key is not optimised out.
    volatile char* bytes = initial_key_.data();
    for (size_t i = 0; i < initial_key_.size(); ++i) bytes[i] = 0;
    initial_key_.clear();
  }

  int32_t work_mode_;
  std::string initial_key_;
};

}  // namespace net

#endif  // TRANSPORT_RYL_QUIC_SOCKET_SYSTEM_H_
