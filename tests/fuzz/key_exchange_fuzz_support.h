// The production renewal machines for the transfer-message fuzz targets: a
// client and a server manager over the in-memory owners, on a database
// double that accepts every save and opens no file, both ends holding the
// fixed master key the seed corpora were made with.
#ifndef TESTS_FUZZ_KEY_EXCHANGE_FUZZ_SUPPORT_H_
#define TESTS_FUZZ_KEY_EXCHANGE_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "client/key_exchange_test_support.h"
#include "client/ryl_transfer_messages.h"

namespace oxa_fuzz {

inline constexpr char kFuzzMasterKey[] = "fuzz master key";
inline constexpr uint32_t kFuzzHost = 0x0A0B0C0D;

class FuzzOwners {
 public:
  FuzzOwners()
      : client_(1, kFuzzHost, 2, Database(), &clock_, kFuzzMasterKey, std::string(16, 'k')),
        server_(1, kFuzzHost, 2, Database(), &clock_, kFuzzMasterKey, std::string(16, 'k')) {}

  net::test::TestClientOwner& client() { return client_; }
  net::test::TestServerOwner& server() { return server_; }

  // The client waiting for a response to a request it sent.
  void ClientAwaitsResponse() {
    client_.Handle(net::RylQuicKeyExchangeManager::KE_EVT_KEY_EXPIRY);
  }

  // A received message as each machine takes it (the type-to-event maps of
  // the two connection objects).
  void ToClient(uint8_t type, const char* body, size_t length) {
    using M = net::RylQuicKeyExchangeManager;
    switch (type) {
      case net::kKeyExpiredInd: client_.Handle(M::KE_EVT_KEY_EXPIRED_IND, body, length); break;
      case net::kKePing: client_.Handle(M::KE_EVT_PING, body, length); break;
      case net::kKeyExchangeResp: client_.Handle(M::KE_EVT_KEY_EX_RESP, body, length); break;
      case net::kNatCheckRsp:
      case net::kNatHoleTestRsp: net::CheckByPassMessageLength(type, length); break;
      default: break;
    }
  }
  void ToServer(uint8_t type, const char* body, size_t length) {
    using M = net::RylQuicKeyExchangeManager;
    switch (type) {
      case net::kKePing: server_.Handle(M::KE_EVT_PING, body, length); break;
      case net::kKeyExchangeReq: server_.Handle(M::KE_EVT_KEY_EX_REQ, body, length); break;
      case net::kClientSaveDbOkInd:
        server_.Handle(M::KE_EVT_CLIENT_SAVE_DB_OK_IND, body, length);
        break;
      default: break;
    }
  }

 private:
  static net::test::KeyDatabase* Database() {
    // No file: the saves are recorded and accepted.
    static net::test::KeyDatabase* const db = new net::test::KeyDatabase("", false);
    db->saves.clear();
    return db;
  }

  net::test::MockClock clock_;
  net::test::TestClientOwner client_;
  net::test::TestServerOwner server_;
};

}  // namespace oxa_fuzz

#endif  // TESTS_FUZZ_KEY_EXCHANGE_FUZZ_SUPPORT_H_
