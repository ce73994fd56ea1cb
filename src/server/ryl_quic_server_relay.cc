// RylQuicServer: the stand-ins for what other areas have not built yet.
//
// Relay coordination: the host query and its answer, the
// host registration and the key operations at the relay belong to the relay
// event handling, which is not built yet: until it is, each of them logs
// "relay coordination not built" and fails honestly (the host query closes
// the connection with 20000), so nothing reports success.
#include "base/logging.h"
#include "server/ryl_quic_server.h"
#include "server/ryl_quic_sever_end_point.h"
#include "transport/quic_engine.h"

namespace net {
namespace {
constexpr char kRelayNotBuilt[] = "relay coordination not built";
}  // namespace

void RylQuicServer::StartHostQuery() {
  LOG(ERROR) << "RylQuicServer::StartHostQuery connection_id:" << conn_id_
             << " host_id:" << tag_host_id() << " " << kRelayNotBuilt;
  CloseOnError(kCauseUnknownHostState);
}

void RylQuicServer::TryStartHostRegisterToRelay(uint32_t host_id) {
  LOG(ERROR) << "RylQuicServer::TryStartHostRegisterToRelay fromHost=" << host_id << " "
             << kRelayNotBuilt;
}

void RylQuicServer::TrySendAddNewKeyToRelay(uint32_t, uint32_t, const char*, const char*) {
  LOG(ERROR) << "RylQuicServer::TrySendAddNewKeyToRelay connection_id:" << conn_id_ << " "
             << kRelayNotBuilt;
}

void RylQuicServer::TrySendSetCurrentKeyToRelay() {
  LOG(ERROR) << "RylQuicServer::TrySendSetCurrentKeyToRelay connection_id:" << conn_id_ << " "
             << kRelayNotBuilt;
}

void RylQuicServer::BindHostIdToRelay(uint64_t connection_id, uint32_t host_id) {
  if (engine()->relay() == nullptr) return;
  LOG(ERROR) << "RylQuicServer::BindHostIdToRelay connection_id:" << connection_id
             << " host_id:" << host_id << " " << kRelayNotBuilt;
}

void RylQuicServer::DeleteRelayBufferData(uint32_t host_id) {
  if (engine()->relay() == nullptr) return;
  LOG(ERROR) << "RylQuicServer::DeleteRelayBufferData host_id:" << host_id << " "
             << kRelayNotBuilt;
}

void RylQuicServer::SendDeleteHostToRelay(int32_t reason) {
  if (engine()->relay() == nullptr) return;
  LOG(ERROR) << "RylQuicServer::SendDeleteHostReq host_id:" << tag_host_id()
             << " reason:" << reason << " " << kRelayNotBuilt;
}

}  // namespace net
