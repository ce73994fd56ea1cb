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
    if (type == net::kNatCheckRsp || type == net::kNatHoleTestRsp) {
      net::CheckByPassMessageLength(type, length);
    } else if (const int event = net::ClientKeyExchangeEventOf(type)) {
      client_.Handle(event, body, length);
    }
  }
  void ToServer(uint8_t type, const char* body, size_t length) {
    if (const int event = net::ServerKeyExchangeEventOf(type)) server_.Handle(event, body, length);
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
