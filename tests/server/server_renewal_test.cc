// A key renewal between the gateway's server connection (its production
// server half, on a layer-two engine with a database of its own) and the
// in-memory client owner: the transfer messages the client sends enter
// the server through HandleTransferMessage, as the node's stream-10 reader
// hands them over; what the server sends (its stream 10 is not reserved
// here, so its own writer logs and drops it) goes back to the client under
// the key the server last installed, and the server's decrypter switch
// raises event 9 as the session does.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/message_loop.h"
#include "client/key_exchange_test_support.h"
#include "client/ryl_quic_key_exchange_manager.h"
#include "epoll_doubles.h"
#include "epoll_test_support.h"
#include "server/ryl_quic_server.h"
#include "server/ryl_quic_sever_end_point.h"
#include "server/server_test_support.h"

namespace server_test {
namespace {

using epoll_test::LogCapture;
using epoll_test::Loopback;
using epoll_test::RunOn;
using net::RylQuicKeyExchangeManager;
using net::test::TestOwnerBase;

constexpr uint32_t kHost = 5001;
constexpr uint64_t kId = (static_cast<uint64_t>(kHost) << 32) | 0x21;
const std::string kMaster = "device master key";
const std::string kKey(16, 'k');

// The server's end of the in-memory link: mirrors the keys the server
// installs (the cipher model of the base), hands what the client sends to
// the server, and queues what the server sends.
class ServerEnd : public TestOwnerBase {
 public:
  explicit ServerEnd(const net::QuicClock* clock) : TestOwnerBase(kId, kHost, 2, nullptr, clock) {
    encrypter_key = decrypter_key = kKey;
  }
  net::RylQuicServer* server = nullptr;

  void Queue(uint8_t type, const char* body, int32_t length) {
    queue_.emplace_back(net::test::SentMessage{type, std::string(body, length)}, encrypter_key);
  }

 protected:
  // Every type goes to the server, which maps it itself.
  static constexpr int kTypeBase = 1000;
  int EventFor(uint8_t type) const override { return kTypeBase + type; }
  int Event(int event, const char* body, size_t length) override {
    if (event < kTypeBase) {
      server->HandleKeyExchangeEvent(event);
    } else {
      server->HandleTransferMessage(static_cast<uint8_t>(event - kTypeBase), body,
                                    static_cast<uint32_t>(length));
    }
    return 0;
  }
};

// The production server, with its sent transfer messages and installed
// keys also given to the in-memory link.
class LinkedServer : public net::RylQuicServer {
 public:
  LinkedServer(net::RylQuicSeverEndPoint* endpoint, int32_t fd, uint64_t id, ServerEnd* end)
      : RylQuicServer(endpoint, fd, id), end_(end) {}
  void SendTransferMessage(uint8_t type, const char* body, int32_t length) override {
    RylQuicServer::SendTransferMessage(type, body, length);
    end_->Queue(type, body, length);
  }
  bool ResetEncrypter(std::string_view key) override {
    end_->encrypter_key.assign(key);
    return RylQuicServer::ResetEncrypter(key);
  }
  bool ResetAlternativeDecrypter(std::string_view key) override {
    end_->alternative_key.assign(key);
    return RylQuicServer::ResetAlternativeDecrypter(key);
  }

 private:
  ServerEnd* end_;
};

std::string Key(void (RylQuicKeyExchangeManager::*get)(std::string*) const,
                const RylQuicKeyExchangeManager& manager) {
  std::string key;
  (manager.*get)(&key);
  return key;
}

TEST(ServerRenewal, ClientStartedRenewalCommitsOnBothEnds) {
  LogCapture::Get().Install();
  Gateway* g = MakeGateway(net::APP_MODE, 2);
  auto* server_db = epoll_test::Keep(new net::test::KeyDatabase("server-renewal.db"));
  server_db->oxa::DatabaseService::SaveAllKey(kId, kKey, kKey);
  g->engine.set_db(server_db);
  ASSERT_EQ(1u, g->endpoint->createEndpoint(Loopback(0)));

  net::test::MockClock clock;
  net::test::KeyDatabase client_db("client-renewal.db");
  client_db.oxa::DatabaseService::SaveAllKey(kId, kKey, kKey);
  net::test::TestClientOwner client(kId, kHost, 2, &client_db, &clock, kMaster, kKey);
  auto* end = epoll_test::Keep(new ServerEnd(&clock));
  client.set_peer(end);
  end->set_peer(&client);

  const int32_t fd = g->proxy.CreateUdpSocket(0, net::kDirectionDUL);
  auto* server = epoll_test::Keep(new LinkedServer(g->endpoint, fd, kId, end));
  end->server = server;
  base::MessageLoop* loop = server->GetMessageLoopByQuicFd();
  uint16_t port = 0;
  ASSERT_EQ(0, g->proxy.bindLocalAddr(fd, server, Loopback(0), &port));
  RunOn(loop, [&] {
    server->HanderNewConnectionIn(Loopback(port), Loopback(4000), kId, nullptr);
    server->SetTagHostIdForTest(kHost);
    // The device's keys, as a relay answer or the stored rows give them.
    const std::string block = kMaster + kKey + kKey + kKey + kKey;
    server->key_manager()->SaveKeyFromRelay(block.data(), kMaster.size(), 16, 16, 1000);
  });
  server_db->saves.clear();

  // The client's key expiry starts it; each round hands over what both ends
  // queued, then lets the server run the messages its reader posted.
  RunOn(loop, [&] { client.Handle(RylQuicKeyExchangeManager::KE_EVT_KEY_EXPIRY); });
  for (int round = 0; round < 32; ++round) {
    size_t moved = 0;
    RunOn(loop, [&] { moved = client.DeliverQueued() + end->DeliverQueued(); });
    RunOn(loop, [] {});
    if (moved == 0) break;
  }

  RunOn(loop, [&] {
    const RylQuicKeyExchangeManager& s = *server->key_manager();
    const RylQuicKeyExchangeManager& c = *client.manager();
    EXPECT_EQ(RylQuicKeyExchangeManager::kInit, s.state());
    EXPECT_EQ(RylQuicKeyExchangeManager::kInit, c.state());
    const std::string fresh = Key(&RylQuicKeyExchangeManager::GetTransportKey, s);
    EXPECT_NE(kKey, fresh);
    EXPECT_EQ(16u, fresh.size());
    // Committed on both ends: old = current = the agreed new keys.
    EXPECT_EQ(fresh, Key(&RylQuicKeyExchangeManager::GetOldTransportKey, s));
    EXPECT_EQ(fresh, Key(&RylQuicKeyExchangeManager::GetTransportKey, c));
    EXPECT_EQ(fresh, Key(&RylQuicKeyExchangeManager::GetOldTransportKey, c));
    const std::string auth = Key(&RylQuicKeyExchangeManager::GetAuthKey, s);
    EXPECT_NE(kKey, auth);
    EXPECT_EQ(auth, Key(&RylQuicKeyExchangeManager::GetOldAuthKey, s));
    EXPECT_EQ(auth, Key(&RylQuicKeyExchangeManager::GetAuthKey, c));
    // The server sends under the new key, which the client opens.
    EXPECT_EQ(fresh, end->encrypter_key);
    EXPECT_EQ(fresh, client.decrypter_key);
  });
  EXPECT_TRUE(client.undecryptable.empty());
  EXPECT_TRUE(end->undecryptable.empty());
  EXPECT_EQ(1, client.commits);
  EXPECT_EQ((std::vector<std::string>{"SaveAllKey"}), client_db.saves);
  // A layer-two server commits to its database: current keys, then old.
  EXPECT_EQ((std::vector<std::string>{"SaveCurrentKey", "SaveOldKey"}), server_db->saves);
  // Request, ping and the saved-keys indication went to the server's
  // manager through its transfer-message map.
  std::vector<uint8_t> client_types;
  for (const auto& m : client.sent) client_types.push_back(m.type);
  EXPECT_EQ(net::kKeyExchangeReq, client_types.front());
  EXPECT_EQ(net::kClientSaveDbOkInd, client_types.back());
  EXPECT_TRUE(LogCapture::Get().WaitFor("RylQuicServer::ProcessTransferMessage"));
}

}  // namespace
}  // namespace server_test
