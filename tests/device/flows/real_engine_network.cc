#include "device/flows/real_engine_network.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/base64.h"
#include "base/bind.h"
#include "base/logging.h"
#include "device/provision/device_info.h"
#include "engine/oxa_event.h"
#include "epoll/epoll_module.h"
#include "transport/quic_client_system.h"
#include "transport/quic_engine.h"
#include "transport/transport_makers.h"

namespace oxa_test {
namespace {

using transport_test::Hex;
using transport_test::Unhex;

// The peer behaviours (eap_peer.py variants of its answer 64 and of its
// 69) that make the device answer each 262 code.
struct EapBehaviour {
  int32_t code;
  const char* response;
  const char* confirmation;
};
constexpr EapBehaviour kEapBehaviours[] = {
    {0, "", ""},         {3, "badproof", ""}, {7, "result7", ""},  {8, "version2", ""},
    {4, "", "result4"},  {6, "", "noauth"},   {9, "", "ask2"},     {10, "", "version3"},
};

// Answers each connect on the connection's loop as |answer| says for its
// layer: success, a failure with the code, or nothing.
class AnsweringClientEndpoint : public transport_test::ScriptedClientEndpoint {
 public:
  AnsweringClientEndpoint(net::QuicEngine* engine, std::shared_ptr<transport_test::Journal> journal,
                          std::function<Answer(int32_t layer)> answer)
      : ScriptedClientEndpoint(engine, std::move(journal)), engine_(engine),
        answer_(std::move(answer)) {}

  int32_t connect(uint64_t connection_id, const net::ClientConnectRequest& request) override {
    const int32_t result = ScriptedClientEndpoint::connect(connection_id, request);
    if (result != 0) return result;
    const Answer answer = answer_(engine_->layer());
    if (answer.kind == Answer::kCode) Result(connection_id, answer.code == 0, answer.code);
    return result;
  }

 private:
  net::QuicEngine* const engine_;
  const std::function<Answer(int32_t)> answer_;
};

}  // namespace

RealEngineNetwork::RealEngineNetwork(FlowDriver* driver) : driver_(driver) {
  // The loop pool of the connections, sized as InitEngine sizes it.
  oxa::StartEpollModule({0, 0, 2});
  CHECK(server_thread_.Start()) << "the EAP server's thread did not start";
  node_ = std::make_shared<transport_test::CarrierNode>(journal_, true);
  node_->set_send_hook([this](uint32_t host, uint32_t target, int32_t type,
                              const std::string& payload) {
    // The server answers from a thread of its own, as from across the
    // network: never inside the device's send.
    server_thread_.task_runner()->PostTask(
        FROM_HERE, base::BindOnce(&RealEngineNetwork::Serve, base::Unretained(this), host, target,
                                  type, payload));
  });
  net::TransportMakers makers = transport_test::DoubleMakers(journal_);
  makers.node_base = [node = node_](int32_t) {
    return net::MadeNodeBase{std::make_unique<transport_test::CarrierNodeBase>(node), nullptr};
  };
  makers.client_endpoint = [this](net::QuicEngine* engine) {
    return std::make_unique<AnsweringClientEndpoint>(
        engine, journal_, [this](int32_t layer) { return ConnectAnswer(layer); });
  };
  net::SetTransportMakers(std::move(makers));
  driver_->UseRealEngine(
      [](oxa::TolmDeviceEndpointImp* endpoint) {
        return net::MakeQuicClientSystem(endpoint, oxa::TolmApplicationType::Device);
      },
      [this] { return secrets(); });
  driver_->script().set_eap_key(kRealEngineEapKey);
}

RealEngineNetwork::~RealEngineNetwork() {
  Stop();
  peer_.reset();
  net::SetTransportMakers({});
}

void RealEngineNetwork::Stop() {
  // A task of the released engine may still send: it no longer reaches
  // the server, which then runs what it had queued while the driver lives.
  node_->set_send_hook(nullptr);
  server_thread_.Stop();
  std::lock_guard<std::mutex> lock(driver_lock_);
  driver_ = nullptr;
}

std::vector<std::string> RealEngineNetwork::secrets() {
  std::lock_guard<std::mutex> lock(lock_);
  return secrets_;
}

void RealEngineNetwork::AddSecret(const std::string& secret) {
  if (secret.empty()) return;
  std::lock_guard<std::mutex> lock(lock_);
  secrets_.push_back(secret);
  secrets_.push_back(Hex(secret));
}

void RealEngineNetwork::ExpectOneEapAnswerEach() {
  const Answer answer = driver_->script().Get(oxa::EapAuthenticateReq);
  if (answer.kind == Answer::kSilent) return;
  // The engine's own lines as each of its engines takes a 261 and as it
  // sends a 262, in the whole process.
  const int requests = LogTap::Count("QuicClientSystem::processOXAEvent: recv<EapAuthenticateReq>");
  const std::string line = "QuicClientSystem::SendEapAuthenticateResp error_code: ";
  EXPECT_EQ(LogTap::Count(line), requests);
  EXPECT_EQ(LogTap::Count(line + std::to_string(answer.code)), requests);
}

Answer RealEngineNetwork::ConnectAnswer(int32_t layer) {
  const int32_t active = layer == 1 ? oxa::LayerOneActiveConnectReq : oxa::LayerTwoActiveConnectReq;
  const int32_t resume = layer == 1 ? oxa::LayerOneResumeConnectReq : oxa::LayerTwoResumeConnectReq;
  std::lock_guard<std::mutex> lock(driver_lock_);
  if (driver_ == nullptr) return Answer::Silent();
  if (auto engine = driver_->engine()) {
    const std::vector<oxa::OXAEventPtr> requests = engine->requests();
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      const int32_t type = (*it)->GetEventType();
      if (type == active || type == resume) return driver_->script().Get(type);
    }
  }
  ADD_FAILURE() << "a layer-" << layer << " connect without a request for it";
  return Answer::Silent();
}

void RealEngineNetwork::Serve(uint32_t host, uint32_t server, int32_t type,
                              const std::string& payload) {
  if (type == net::kAuthIndication) {
    // Each request starts an exchange of its own, checked against the 261
    // it came from; the server knows the PIN the user typed.
    peer_.reset();
    auto engine = driver_->engine();
    auto request = engine ? engine->Last<oxa::OXAEventEapAuthenticateReq>(oxa::EapAuthenticateReq)
                          : nullptr;
    if (request == nullptr || request->deviceInfo == nullptr) {
      ADD_FAILURE() << "a 64 without a 261 before it";
      return;
    }
    const Answer answer = driver_->script().Get(oxa::EapAuthenticateReq);
    if (answer.kind == Answer::kSilent) return;
    const EapBehaviour* behaviour = nullptr;
    for (const EapBehaviour& b : kEapBehaviours)
      if (b.code == answer.code) behaviour = &b;
    if (behaviour == nullptr) {
      ADD_FAILURE() << "no application-server behaviour gives the 262 code " << answer.code;
      return;
    }
    response_variant_ = behaviour->response;
    confirmation_variant_ = behaviour->confirmation;
    peer_ = std::make_unique<transport_test::EapPeerProcess>(transport_test::EapPeerExpectations{
        kFlowPin, host, request->application_id, request->eap_pin_id, request->username,
        std::string(reinterpret_cast<const char*>(request->deviceInfo.get()),
                    sizeof(oxa::DeviceInfo)),
        request->deviceInfoJson});
    const std::string response = peer_->Answer("req", payload, response_variant_);
    // The device's proof and the server's.
    if (payload.size() > 344) AddSecret(payload.substr(344));
    if (response.size() >= 252) AddSecret(response.substr(220, 32));
    Reply(net::kAuthIndication, server, host, response);
  } else if (type == net::kDeviceInfoIndication && peer_ != nullptr) {
    const std::string confirmation = peer_->Answer("info", payload, confirmation_variant_);
    if (confirmation.size() > 16) {
      const std::string json = confirmation.substr(16);
      AddSecret(json);
      // Ac, the JSON's one value, in Base64.
      const size_t begin = json.find(": \"");
      const size_t end = begin == std::string::npos ? begin : json.find('"', begin + 3);
      std::string auth;
      if (end != std::string::npos) {
        const std::string text = json.substr(begin + 3, end - begin - 3);
        AddSecret(text);
        if (base::Base64Decode(text, &auth)) AddSecret(auth);
      }
    }
    // K, Kt and Ka as the server derived them.
    std::istringstream keys(peer_->Ask("keys"));
    std::string word;
    for (int i = 0; i < 3 && keys >> word; ++i) AddSecret(Unhex(word));
    Reply(net::kDeviceInfoConfirmIndication, server, host, confirmation);
  }
}

void RealEngineNetwork::Reply(int32_t type, uint32_t server, uint32_t host,
                              const std::string& payload) {
  // Answers reach the device on its layer-one connection's loop, as from
  // the node's dispatcher.
  std::shared_ptr<transport_test::CarrierNode> node = node_;
  auto deliver = [node, type, server, host, payload] {
    if (!node->Deliver(type, server, host, payload))
      LOG(INFO) << "EAP server: no handler for " << type << " any more";
  };
  if (base::MessageLoop* loop = node_->GetProtocolRunTime()) {
    loop->PostTask(FROM_HERE, base::BindOnce(deliver));
  } else {
    deliver();
  }
}

}  // namespace oxa_test
