// The fixture of the client's loopback tests: the device stack with the
// production endpoint, the test server and the forwarder between them, the
// client's connection request as the layer-one engine fills it, and fake
// time moved by the test.
#ifndef TESTS_CLIENT_CLIENT_LOOPBACK_FIXTURE_H_
#define TESTS_CLIENT_CLIENT_LOOPBACK_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/ryl_quic_client.h"
#include "client_test_support.h"
#include "engine/registered_parameters.h"
#include "epoll_test_support.h"
#include "quic/core/ryl_connection_option.h"
#include "tolm/tolm_socket_node.h"

namespace client_test {

constexpr uint32_t kHost = 0x1234;
constexpr uint64_t kId = uint64_t{kHost} << 32;
const std::string kKey = "0123456789abcdef";
constexpr int64_t kSecond = 1000000;

struct DeviceSetup {
  bool stored_keys = true;
  bool initial_key = false;
  bool stored_hop = false;
  uint64_t stored_send_hop = 0;
  int32_t layer = 1;
};

class ClientLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    epoll_test::SizePool(0, 0, 2);
    epoll_test::LogCapture::Get().Install();
    Clock().Install();
    db_file_ = std::string("client_loop_") +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db";
    std::remove(db_file_.c_str());
  }
  void TearDown() override {
    if (stack_) stack_->DeleteEndpoint();
    forwarder_.reset();
    server_.reset();
    FakeClock::Uninstall();
  }

  // The stack, the test server and the forwarder; the client created on
  // layer one and its node reserved, as the layer-one engine does.
  void Start(ServerScript script, DeviceSetup setup = DeviceSetup()) {
    stack_ = MakeClientStack(db_file_, net::UE_MODE, setup.layer);
    if (setup.stored_keys) {
      ASSERT_EQ(0, stack_->db.SaveMasterKey(kId, kKey));
      ASSERT_EQ(0, stack_->db.SaveAllKey(kId, kKey, kKey));
    }
    if (setup.stored_hop) {
      ASSERT_TRUE(
          stack_->db.oxa::DatabaseService::SaveNextSendHopInfo(kId, setup.stored_send_hop));
    }
    if (setup.initial_key) {
      ASSERT_TRUE(stack_->system.SetInitialKey(kKey));
    }
    script.transport_key = oxa::param::system_null_encrypt_disabled().value() ? "" : kKey;
    script.auth_key = kKey;
    server_ = std::make_unique<LoopbackTestServer>(script);
    ASSERT_TRUE(server_->Start());
    forwarder_ = std::make_unique<Forwarder>(server_->port());
    ASSERT_TRUE(forwarder_->Start());
    const net::IPEndPoint peer = epoll_test::Loopback(forwarder_->client_side_port());
    ASSERT_EQ(kId, stack_->endpoint()->createEndpoint(kId, epoll_test::Loopback(0), peer,
                                                      net::kDirectionDUL, 0));
    // What the layer engine (or, on layer two, the socket system) does once
    // the client exists.
    net::IPEndPoint self;
    ASSERT_TRUE(stack_->endpoint()->FindClient(kId, &self));
    const uint64_t node_id = setup.layer == 1
                                 ? stack_->nodes.reservedL2DataSocket(kId, peer, kHost)
                                 : stack_->nodes.createUeClientTolmNode(kId, self, peer);
    stack_->nodes.getTolmSocketNodebyId(node_id)->SetProtocolRunTime(
        stack_->endpoint()->GetClientRuntimeLoop(kId));
  }

  // A resume request as the layer-one engine fills it.
  static net::ClientConnectRequest Request(uint32_t host = kHost) { return ResumeRequest(host); }
  void Connect(uint32_t host = kHost) {
    ASSERT_EQ(0, stack_->endpoint()->connect(kId, Request(host)));
  }

  // Runs |task| with the client on its loop.
  void OnClient(const std::function<void(net::RylQuicClient*)>& task) {
    base::MessageLoop* loop = stack_->endpoint()->GetClientRuntimeLoop(kId);
    ASSERT_NE(nullptr, loop);
    epoll_test::RunOn(loop, [&] {
      net::RylQuicClient* client = stack_->endpoint()->GetClientForTest(kId);
      ASSERT_NE(nullptr, client);
      task(client);
    });
  }

  void Advance(int64_t us) { Clock().Advance(us); }
  // Moves fake time a second at a time, letting the loops run what falls
  // due (acks, retransmissions) before the next step, until |what| is
  // recorded; false after |max_seconds|.
  bool AdvanceUntil(const std::string& what, int max_seconds) {
    for (int i = 0; i < max_seconds; ++i) {
      Advance(kSecond);
      if (stack_->log.WaitFor(what, 1, 50)) return true;
    }
    return stack_->log.WaitFor(what, 1, 1000);
  }

  std::vector<Forwarder::Datagram> Datagrams(Forwarder::Direction direction) {
    std::vector<Forwarder::Datagram> out;
    for (auto& d : forwarder_->Captured()) {
      if (d.direction == direction) out.push_back(d);
    }
    return out;
  }

  Event Result() {
    for (const Event& e : stack_->log.Events()) {
      if (e.what == "result") return e;
    }
    return Event{};
  }

  std::string db_file_;
  ClientStack* stack_ = nullptr;
  std::unique_ptr<LoopbackTestServer> server_;
  std::unique_ptr<Forwarder> forwarder_;
};

}  // namespace client_test

#endif  // TESTS_CLIENT_CLIENT_LOOPBACK_FIXTURE_H_
