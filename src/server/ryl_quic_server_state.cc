/*
 * Takes one connection from its first CHLO to a bound and registered relay host, and repeats that
 * path when a later CHLO arrives. Setup checks the host id, passes the result through the relay
 * query step to verification, and on success makes Active current. Active verifies nothing itself:
 * it sends a CHLO on to Resume, which checks the identity again and then borrows the Setup object
 * for the rest. A state switch comes before the event is handed back to the server, so that the
 * new state can receive it.
 */
#include "server/ryl_quic_server_state.h"

#include <utility>

#include "base/logging.h"
#include "quic/core/ryl_connection_option.h"

namespace net {

// Arguments are evaluated only while the channel is enabled, so they must have no side effects the
// caller relies on. The do/while form makes the macro a single statement, usable before an else.
#define STATE_PRINTF(...)                                                 \
  do {                                                                    \
    if (RylQuicServerState::channel().IsEnabled())                        \
      RylQuicServerState::channel().Printf(__FILE__, __LINE__, __VA_ARGS__); \
  } while (0)

oxa::LogItem& RylQuicServerState::channel() {
  // Never destroyed: loop threads may still write at exit.
  static oxa::LogItem* item = new oxa::LogItem(4, "Server", "QuicServer", 0);
  return *item;
}

RylQuicServerState::RylQuicServerState(RylQuicServerStateHost* server, std::string name)
    : name_(std::move(name)), server_(server) {
  channel();
}

RylQuicServerState::~RylQuicServerState() = default;

// The base handlers stop the process: the string is a non-null pointer, so the condition is false
// and CHECK fails with the text in its message. A state that can receive an event must override
// its handler.
void RylQuicServerState::evtCHLOMessageIn(uint64_t, RylConnectionOption*) {
  CHECK(0 && "unsupport");
}
void RylQuicServerState::evtVerifyUserInforNotify(uint64_t, bool, int32_t) {
  CHECK(0 && "unsupport");
}
void RylQuicServerState::evtL1RelayHostQueryNotify(uint64_t, bool, int32_t) {
  CHECK(0 && "unsupport");
}
void RylQuicServerState::evtResetMessageIn(uint64_t, uint32_t) { CHECK(0 && "unsupport"); }

// True guarantees that options is non-null and carries a host id, so callers read RYL_TAG_HOST_ID
// afterwards without testing again. On false the refusal has already gone to doDisConnected, and
// the caller just returns.
bool RylQuicServerState::CheckHostIdentity(uint64_t connection_id, RylConnectionOption* options) {
  const uint32_t tag = server_->tag_host_id();
  if (options == nullptr || !options->IsSetting(RYL_TAG_HOST_ID)) {
    LOG(ERROR) << name_ << "::evtCHLOMessageIn connection id=" << connection_id
               << " no host id in CHLO, refused";
    server_->doDisConnected(kCauseAuthFailed);
    return false;
  }
  const uint32_t h = options->GetValue32(RYL_TAG_HOST_ID);
  LOG(INFO) << "host_id in received message is " << h << " host_id bufferred is " << tag;
  // Equality alone is not enough: with tag 7, h = 7 passes and h = 8 is refused, but with tag 0 an
  // h of 0 would match, so the two reserved values are refused separately.
  if (h != tag || h == 0 || h == 0xFFFFFFFFu) {
    LOG(ERROR) << name_ << "::evtCHLOMessageIn connection id=" << connection_id << " host id " << h
               << " is not the connection's host " << tag << ", refused";
    server_->doDisConnected(kCauseAuthFailed);
    return false;
  }
  return true;
}

// ---- Setup ----

RylQuicServerStateSetup::RylQuicServerStateSetup(RylQuicServerStateHost* server)
    : RylQuicServerState(server, "RylQuicServerStateSetup") {}

void RylQuicServerStateSetup::evtCHLOMessageIn(uint64_t id, RylConnectionOption* options) {
  STATE_PRINTF("accessLog evtCHLOMessageIn connection id=%lu, request type=%s",
               static_cast<unsigned long>(id),
               options != nullptr ? options->GetHloTypeName().c_str() : "");
  // A resume request can arrive while Setup is current. The switch must come first: handed back
  // with Setup still current, the same CHLO could return here without end.
  if (options != nullptr && options->IsSetting(RYL_CONNECTION_RESUME_REQ)) {
    server_->SetCurrentState(kResume);
    server_->evtCHLOMessageIn(id, options);
    return;
  }
  LOG(INFO) << "fd =" << server_->GetSockFd();
  if (!CheckHostIdentity(id, options)) return;
  const uint32_t h = options->GetValue32(RYL_TAG_HOST_ID);
  STATE_PRINTF("accessLog evtCHLOMessageIn connection id=%lu with hostID=%d",
               static_cast<unsigned long>(id), static_cast<int>(h));
  // No query is sent out here; the passed identity check serves as the answer, so the next step is
  // called directly with pass true and cause 0.
  evtL1RelayHostQueryNotify(id, true, 0);
}

void RylQuicServerStateSetup::evtL1RelayHostQueryNotify(uint64_t id, bool pass, int32_t cause) {
  LOG(INFO) << "RylQuicServerStateSetup::evtL1RelayHostQueryNotify verifyPass " << pass
            << " cause= " << cause;
  STATE_PRINTF("evtL1RelayHostQueryNotify connection id=%lu, verifyPass=%d",
               static_cast<unsigned long>(id), pass ? 1 : 0);
  // Verification follows only on layer 1; on another layer the result is logged and goes no
  // further.
  if (server_->layer() == 1) evtVerifyUserInforNotify(id, pass, cause);
}

void RylQuicServerStateSetup::evtVerifyUserInforNotify(uint64_t id, bool pass, int32_t cause) {
  LOG(INFO) << "RylQuicServerStateSetup::evtVerifyUserInforNotify";
  STATE_PRINTF("evtVerifyUserInforNotify connection id=%lu, verifyPass=%d",
               static_cast<unsigned long>(id), pass ? 1 : 0);
  // The device check comes before pass is looked at, so its failure is answered with
  // kCauseAuthFailed even if the caller brought another cause. The server proofs are then added
  // before the pass test, hence for a refused connection too.
  if (!server_->VerifyDeviceAuthInfo()) {
    server_->doDisConnected(kCauseAuthFailed);
    return;
  }
  server_->AddServerAuthInfo();
  if (!pass) {
    LOG(INFO) << "RylQuicServerStateSetup::evtVerifyUserInforNotify, failed ,id " << id;
    server_->doDisConnected(cause);
    return;
  }
  server_->doConnected();
  server_->SetCurrentState(kActive);
  CHECK(server_->layer() == 1);
  RylConnectionOption* options = server_->GetConnectionOption();
  // The identity check ran before: option 3 is the connection's own host.
  const uint32_t h = options != nullptr && options->IsSetting(RYL_TAG_HOST_ID)
                         ? options->GetValue32(RYL_TAG_HOST_ID)
                         : server_->tag_host_id();
  LOG(INFO) << "Start to regist host ID = " << h;
  server_->BindHostIdToRelay(id, h);
  server_->TryStartHostRegisterToRelay(h);
}

void RylQuicServerStateSetup::evtResetMessageIn(uint64_t id, uint32_t) {
  // A peer's public reset before the handshake: nothing to restart yet.
  LOG(INFO) << "RylQuicServerStateSetup::evtResetMessageIn, connection_id=" << id
            << " ignored before the handshake";
}

// ---- Active ----

RylQuicServerStateActive::RylQuicServerStateActive(RylQuicServerStateHost* server)
    : RylQuicServerState(server, "RylQuicServerStateActive") {}

// Any CHLO leads to Resume, whatever its type; RYL_CONNECTION_ACTIVE_REQ adds a log line and
// changes nothing else.
void RylQuicServerStateActive::evtCHLOMessageIn(uint64_t id, RylConnectionOption* options) {
  LOG(INFO) << "accessLog RylQuicServerStateActive::evtCHLOMessageIn connection_id=" << id;
  if (options != nullptr && options->IsSetting(RYL_CONNECTION_ACTIVE_REQ)) {
    LOG(INFO) << "RylQuicServerStateActive::evtCHLOMessageIn received in actived status "
                 "connection_id="
              << id;
  }
  server_->SetCurrentState(kResume);
  server_->evtCHLOMessageIn(id, options);
}

void RylQuicServerStateActive::evtVerifyUserInforNotify(uint64_t, bool, int32_t) {
  LOG(INFO) << "RylQuicServerStateActive::evtVerifyUserInforNotify:  Active state should not "
               "reach here";
}

void RylQuicServerStateActive::evtL1RelayHostQueryNotify(uint64_t, bool, int32_t) {
  LOG(INFO) << "RylQuicServerStateActive::evtL1RelayHostQueryNotify, Active state should not "
               "reach here";
}

// Relay data buffered for the host is dropped before the session is recreated, so the new session
// does not start with the old one's leftovers.
void RylQuicServerStateActive::evtResetMessageIn(uint64_t id, uint32_t host_id) {
  VLOG(1) << "RylQuicServerStateActive::evtResetMessageIn connection_id = " << id;
  server_->DeleteRelayBufferData(host_id);
  LOG(INFO) << "RylQuicServerStateActive::evtResetMessageIn, create new session/connection";
  server_->resetSession(true);
}

// ---- Resume ----

RylQuicServerStateResume::RylQuicServerStateResume(RylQuicServerStateHost* server,
                                                   RylQuicServerState* setup)
    : RylQuicServerState(server, "RylQuicServerStateResume"), setup_(setup) {}

void RylQuicServerStateResume::evtCHLOMessageIn(uint64_t id, RylConnectionOption* options) {
  STATE_PRINTF("evtCHLOMessageIn connection id=%llu, request type=%s",
               static_cast<unsigned long long>(id),
               options != nullptr ? options->GetHloTypeName().c_str() : "");
  if (options != nullptr && options->IsSetting(RYL_CONNECTION_RESUME_REQ)) {
    LOG(INFO) << "accessLog evtCHLOMessageIn connection id=" << id
              << " resume_type=" << options->GetValue32(RYL_CONNECTION_RESUME_REQ);
  } else {
    LOG(INFO) << "RylQuicServerStateResume::evtCHLOMessageIn recevied active request "
                 ",connection_id="
              << id;
  }
  if (!CheckHostIdentity(id, options)) return;
  LOG(INFO) << "accessLog evtCHLOMessageIn connection id=" << id
            << " hostId=" << options->GetValue32(RYL_TAG_HOST_ID);
  evtL1RelayHostQueryNotify(id, true, 0);
}

void RylQuicServerStateResume::evtL1RelayHostQueryNotify(uint64_t id, bool pass, int32_t cause) {
  LOG(INFO) << "RylQuicServerStateResume::evtL1RelayHostQueryNotify";
  STATE_PRINTF("evtL1RelayHostQueryNotify connection id=%llu, verifyPass=%d",
               static_cast<unsigned long long>(id), pass ? 1 : 0);
  // Called on the Setup object, so on layer 1 the whole verification, including the switch to
  // Active and the relay registration, has run when this returns. The buffered relay data is
  // deleted afterwards, and after a failed verification as well, since the result is not looked at
  // here.
  setup_->evtL1RelayHostQueryNotify(id, pass, cause);
  RylConnectionOption* options = server_->GetConnectionOption();
  if (options != nullptr && options->IsSetting(RYL_TAG_HOST_ID)) {
    server_->DeleteRelayBufferData(options->GetValue32(RYL_TAG_HOST_ID));
  }
}

// Verification results go to the Setup object from within evtL1RelayHostQueryNotify, so one that
// arrives here means wrong wiring and stops the process.
void RylQuicServerStateResume::evtVerifyUserInforNotify(uint64_t, bool, int32_t) {
  CHECK(0 && " RylQuicServerStateResume::evtVerifyUserInforNotify, ERROR, should not reach here");
}

void RylQuicServerStateResume::evtResetMessageIn(uint64_t id, uint32_t host_id) {
  LOG(INFO) << "ServerStateResume::evtResetMessageIn connection_id=" << id;
  // Active must be current before the reset is handed back, because Active is the state that
  // carries it out.
  server_->SetCurrentState(kActive);
  server_->evtResetMessageIn(id, host_id);
}

}  // namespace net
