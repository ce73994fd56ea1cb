// The per-connection state machine of a gateway connection: Setup (before
// the first successful handshake), Active (answered with SHLO) and Resume
// (being resumed). It decides what a CHLO, a verification result and a
// session reset mean at this point of the connection's life. The states act
// on their server only through RylQuicServerStateHost, which RylQuicServer
// implements (and tests implement with a recording server).
//
// Identity: in every state a CHLO without option 3, or whose option 3 is not
// the host id the connection id carries (or is 0 or 0xFFFFFFFF), is answered
// REJ 10010 and the connection closes; a device can never bind another
// host's id.
#ifndef SERVER_RYL_QUIC_SERVER_STATE_H_
#define SERVER_RYL_QUIC_SERVER_STATE_H_

#include <cstdint>
#include <string>

#include "engine/log_item.h"

namespace net {

class RylConnectionOption;

// The REJ cause of a failed device verification or a missing or foreign
// host id.
inline constexpr int32_t kCauseAuthFailed = 10010;

class RylQuicServerStateHost {
 public:
  virtual ~RylQuicServerStateHost() = default;

  virtual void evtCHLOMessageIn(uint64_t connection_id, RylConnectionOption* options) = 0;
  virtual void evtResetMessageIn(uint64_t connection_id, uint32_t host_id) = 0;
  virtual void doConnected() = 0;
  virtual void doDisConnected(int32_t cause) = 0;
  virtual void resetSession(bool recreate) = 0;
  virtual int32_t GetSockFd() const = 0;
  virtual uint32_t tag_host_id() const = 0;
  virtual RylConnectionOption* GetConnectionOption() = 0;
  virtual void TryStartHostRegisterToRelay(uint32_t host_id) = 0;
  // The key exchange manager's server proofs for this connection.
  virtual bool VerifyDeviceAuthInfo() = 0;
  virtual void AddServerAuthInfo() = 0;
  // The relay event handling's calls; nothing without a relay.
  virtual void BindHostIdToRelay(uint64_t connection_id, uint32_t host_id) = 0;
  virtual void DeleteRelayBufferData(uint32_t host_id) = 0;
  virtual int32_t layer() const = 0;
  // Makes one of the three states current.
  virtual void SetCurrentState(int which) = 0;
};

class RylQuicServerState {
 public:
  enum Which { kSetup = 0, kActive = 1, kResume = 2 };

  RylQuicServerState(RylQuicServerStateHost* server, std::string name);
  virtual ~RylQuicServerState();
  RylQuicServerState(const RylQuicServerState&) = delete;
  RylQuicServerState& operator=(const RylQuicServerState&) = delete;

  virtual void evtCHLOMessageIn(uint64_t connection_id, RylConnectionOption* options);
  virtual void evtVerifyUserInforNotify(uint64_t connection_id, bool pass, int32_t cause);
  virtual void evtL1RelayHostQueryNotify(uint64_t connection_id, bool pass, int32_t cause);
  virtual void evtResetMessageIn(uint64_t connection_id, uint32_t host_id);

  const std::string& name() const { return name_; }
  // The states' printf channel ("Server", "QuicServer", off by default).
  static oxa::LogItem& channel();

 protected:
  // The identity check of every state: false after answering REJ 10010.
  bool CheckHostIdentity(uint64_t connection_id, RylConnectionOption* options);

  std::string name_;
  RylQuicServerStateHost* server_;
};

class RylQuicServerStateSetup : public RylQuicServerState {
 public:
  explicit RylQuicServerStateSetup(RylQuicServerStateHost* server);
  void evtCHLOMessageIn(uint64_t connection_id, RylConnectionOption* options) override;
  void evtVerifyUserInforNotify(uint64_t connection_id, bool pass, int32_t cause) override;
  void evtL1RelayHostQueryNotify(uint64_t connection_id, bool pass, int32_t cause) override;
  void evtResetMessageIn(uint64_t connection_id, uint32_t host_id) override;
};

class RylQuicServerStateActive : public RylQuicServerState {
 public:
  explicit RylQuicServerStateActive(RylQuicServerStateHost* server);
  void evtCHLOMessageIn(uint64_t connection_id, RylConnectionOption* options) override;
  void evtVerifyUserInforNotify(uint64_t connection_id, bool pass, int32_t cause) override;
  void evtL1RelayHostQueryNotify(uint64_t connection_id, bool pass, int32_t cause) override;
  void evtResetMessageIn(uint64_t connection_id, uint32_t host_id) override;
};

class RylQuicServerStateResume : public RylQuicServerState {
 public:
  RylQuicServerStateResume(RylQuicServerStateHost* server, RylQuicServerState* setup);
  void evtCHLOMessageIn(uint64_t connection_id, RylConnectionOption* options) override;
  void evtVerifyUserInforNotify(uint64_t connection_id, bool pass, int32_t cause) override;
  void evtL1RelayHostQueryNotify(uint64_t connection_id, bool pass, int32_t cause) override;
  void evtResetMessageIn(uint64_t connection_id, uint32_t host_id) override;

 private:
  RylQuicServerState* setup_;
};

}  // namespace net

#endif  // SERVER_RYL_QUIC_SERVER_STATE_H_
