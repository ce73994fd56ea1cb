// What the device's real network engine (the transport's QuicClientSystem,
// made as the shipped library makes it) talks to in a flow-table run: the
// transport tests' doubles in the makers table, a client endpoint that
// answers each layer-one and layer-two connect as the flow's script says,
// and the application server's side of the EAP exchange, computed by
// tests/transport/eap_peer.py behind the node that carries the layer-one
// control indications.
//
// The script's EAP answer picks what the server does: 0 an honest server;
// another code the peer behaviour that makes the device answer that code
// (3, a server proof off by one bit); silence, no answer. The rows then run
// unchanged: the recording engine in front sees every request.
#ifndef TESTS_DEVICE_FLOWS_REAL_ENGINE_NETWORK_H_
#define TESTS_DEVICE_FLOWS_REAL_ENGINE_NETWORK_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/thread.h"
#include "device/flows/flow_table.h"
#include "transport/carrier_node.h"
#include "transport/eap_peer_process.h"
#include "transport/transport_doubles.h"

namespace oxa_test {

// The layer-two key the real engine's successful EAP answer carries.
inline constexpr char kRealEngineEapKey[] = "no_longer_use";

class RealEngineNetwork {
 public:
  // Installs the makers and has |driver| build the real engine behind its
  // recording one from its next start; |driver| outlives it. The module
  // threads run already; the connections' loop pool starts here.
  explicit RealEngineNetwork(FlowDriver* driver);
  // Stops, and leaves an empty makers table; after the endpoint went.
  ~RealEngineNetwork();
  RealEngineNetwork(const RealEngineNetwork&) = delete;
  RealEngineNetwork& operator=(const RealEngineNetwork&) = delete;

  // What the EAP server saw or made: both proofs, the confirmation's JSON,
  // the agreed keys, raw and in the forms a log line would show them.
  std::vector<std::string> secrets();
  // Before the driver goes: the server answers nothing more and what the
  // released engine may still ask of the doubles no longer reaches the
  // driver.
  void Stop();
  // Each 261 the real engines got had exactly one 262, with the code the
  // script asked the server to cause (the endpoint shows success or failure
  // only). After the row's stop.
  void ExpectOneEapAnswerEach();

 private:
  // The script's answer to the latest connect request of |layer|.
  Answer ConnectAnswer(int32_t layer);
  // On the server's thread: answers what the device sent.
  void Serve(uint32_t host, uint32_t server, int32_t type, const std::string& payload);
  void Reply(int32_t type, uint32_t server, uint32_t host, const std::string& payload);
  void AddSecret(const std::string& secret);

  // Null once stopped; read on the server's thread before that without
  // the lock, elsewhere under it.
  FlowDriver* driver_;
  std::mutex driver_lock_;
  std::shared_ptr<transport_test::Journal> journal_ = std::make_shared<transport_test::Journal>();
  std::shared_ptr<transport_test::CarrierNode> node_;
  base::Thread server_thread_{"eap_server"};
  // On the server's thread only.
  std::unique_ptr<transport_test::EapPeerProcess> peer_;
  std::string response_variant_;
  std::string confirmation_variant_;
  std::mutex lock_;
  std::vector<std::string> secrets_;  // under lock_
};

}  // namespace oxa_test

#endif  // TESTS_DEVICE_FLOWS_REAL_ENGINE_NETWORK_H_
