// RylQuicSocketSystem: the socket system of one work mode: one QUIC engine
// per layer, the two low ports and, in the client modes, the socket manager.
// What the epoll area reads (WorkMode, GetModeName) stays inline, since that
// area sits below the transport library.
#ifndef TRANSPORT_RYL_QUIC_SOCKET_SYSTEM_H_
#define TRANSPORT_RYL_QUIC_SOCKET_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/logging.h"

namespace net {

class EpollSocketLowPort;
class QuicEngine;
class TolmSocketLowPortIf;
class TolmSocketManagerIf;
class tolmSocketBaseIf;

enum WorkModeType : int32_t {
  UE_MODE = 0,
  APP_MODE = 1,
  RYL_FGW = 2,
  RYL_BGW = 3,
  WORK_MODE_MAX = 4,
};

// A layer-one connection id: the host id in the high 32 bits.
inline constexpr uint64_t MakeLayerOneConnectionId(uint32_t host_id) {
  return static_cast<uint64_t>(host_id) << 32;
}
inline constexpr uint64_t MakeConnectionId(uint32_t high, uint32_t low) {
  return (static_cast<uint64_t>(high) << 32) | low;
}

// Tasks that a socket system's parts post across threads hold the system by
// weak reference (weak_from_this), so a system made by make_shared may be
// released on any restart while the loops keep running.
class RylQuicSocketSystem : public std::enable_shared_from_this<RylQuicSocketSystem> {
 public:
  // Makes the Tolm low port (through its maker, or none), then the epoll low
  // port. Nothing else exists until init.
  explicit RylQuicSocketSystem(int32_t work_mode = UE_MODE);
  virtual ~RylQuicSocketSystem();
  RylQuicSocketSystem(const RylQuicSocketSystem&) = delete;
  RylQuicSocketSystem& operator=(const RylQuicSocketSystem&) = delete;

  // The sink of the engine events that the layer engines and QUIC clients
  // raise. The data is read only during the call. Systems that handle
  // events override it; here an event is only logged.
  virtual void CoordinateEngineEvent(int32_t layer, int32_t kind, int32_t code, void* data) {
    (void)data;
    LOG(INFO) << "RylQuicSocketSystem::CoordinateEngineEvent not handled, layer=" << layer
              << " kind=" << kind << " code=" << code;
  }
  // Builds the engines of |mode|; a second call replaces every object it
  // makes.
  virtual void init(int32_t mode);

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

  // Null before init (layer two: outside the client modes).
  QuicEngine* L1QuicEngine() const { return l1_engine_.get(); }
  QuicEngine* L2QuicEngine() const { return l2_engine_.get(); }
  // Null when no maker made one.
  TolmSocketLowPortIf* tolm_low_port() const { return tolm_low_port_.get(); }
  TolmSocketManagerIf* socket_manager() const { return socket_manager_.get(); }
  const std::shared_ptr<TolmSocketManagerIf>& shared_socket_manager() const {
    return socket_manager_;
  }
  EpollSocketLowPort* epoll_low_port() const { return epoll_low_port_.get(); }
  // Null when no maker made one.
  tolmSocketBaseIf* L1NodeBase() const { return l1_node_base_.get(); }
  tolmSocketBaseIf* L2NodeBase() const { return l2_node_base_.get(); }

  // Logs, once per call, that |component| is absent for |call|.
  static void LogNotBuilt(const char* component, const char* call);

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
  // A node base for |engine| through its maker, or none.
  std::unique_ptr<tolmSocketBaseIf> MakeNodeBase(int32_t mode, QuicEngine* engine);

  // Destroyed bottom-up: the epoll low port, the layer-one engine and node
  // base, the Tolm low port, the layer-two engine and node base, the socket
  // manager.
  std::shared_ptr<TolmSocketManagerIf> socket_manager_;
  std::unique_ptr<tolmSocketBaseIf> l2_node_base_;
  std::unique_ptr<QuicEngine> l2_engine_;
  std::unique_ptr<TolmSocketLowPortIf> tolm_low_port_;
  std::unique_ptr<tolmSocketBaseIf> l1_node_base_;
  std::unique_ptr<QuicEngine> l1_engine_;
  std::unique_ptr<EpollSocketLowPort> epoll_low_port_;
};

}  // namespace net

#endif  // TRANSPORT_RYL_QUIC_SOCKET_SYSTEM_H_
