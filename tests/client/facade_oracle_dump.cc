// Prints one line per facade computation, lower-case hexadecimal fields
// separated by one blank, for facade_oracle_check.py to recompute with
// python3's hmac/hashlib and python3-cryptography. The keys are test keys
// made for the dump.
#include <cstdio>
#include <memory>
#include <string>

#include "base/logging.h"
#include "client/key_exchange_test_support.h"
#include "client/ryl_quic_cipher_engine.h"
#include "client/ryl_quic_encrypter_if.h"
#include "client/ryl_transfer_messages.h"
#include "quic/crypto/curve25519_key_exchange.h"
#include "quic/crypto/quic_random.h"
#include "quic/crypto/ryl_nonce_prefix.h"

namespace {

using Facade = RylQuicEncrypterIF;

std::string Hex(std::string_view bytes) { return Facade::HexEncode(bytes); }

// The string is sized first so that the random bytes go straight into its buffer. A length of 0
// gives an empty string.
std::string Random(size_t length) {
  std::string out(length, '\0');
  net::QuicRandom::GetInstance()->RandBytes(out.data(), length);
  return out;
}

// Joins the fields with single blanks. An empty field is printed as "-", so the count and position
// of the columns hold for a reader that splits on blanks. It also keeps the line non-empty after
// its first field, which the separator test relies on.
void Line(std::initializer_list<std::string> fields) {
  std::string line;
  for (const std::string& field : fields) {
    if (!line.empty()) line += ' ';
    line += field.empty() ? "-" : field;
  }
  std::printf("%s\n", line.c_str());
}

// A peer pair drawn here, its public value, and the agreement the facade
// computes against it.
void X25519Line(const char* kind, const net::Curve25519KeyExchange* own) {
  // The peer's private key is printed, so the checker can recompute the agreement from it and the
  // other end's public value without needing that end's private key.
  const std::string peer_private = net::Curve25519KeyExchange::NewPrivateKey(
      net::QuicRandom::GetInstance());
  std::unique_ptr<net::Curve25519KeyExchange> peer = net::Curve25519KeyExchange::New(peer_private);
  std::string own_public, shared;
  // Null selects the calls that take no pair and use the facade's own; otherwise both the public
  // value and the agreement come from the pair passed in.
  if (own == nullptr) {
    Facade::GetKeyExchangePublicKey(&own_public);
    Facade::KE_CalculateSharedKey(peer->GetPublicValue(), &shared);
  } else {
    own_public = std::string(own->GetPublicValue());
    Facade::KE_CalculateSharedKey(*own, peer->GetPublicValue(), &shared);
  }
  Line({kind, Hex(peer_private), Hex(own_public), Hex(shared)});
}

}  // namespace

int main() {
  base::SetMinLogLevel(base::LOG_FATAL);
  // Data lengths are 1, 38, 75 and 112 bytes for algorithms 0 to 3. A 200-byte key exceeds the 64-
  // and 128-byte blocks of the SHA-1 and SHA-2 hashes, where HMAC first hashes the key.
  for (int algorithm = 0; algorithm < 4; ++algorithm) {
    for (size_t key_length : {16u, 200u}) {
      const std::string key = Random(key_length);
      const std::string data = Random(1 + algorithm * 37);
      std::string mac;
      RylQuicCipherEngine::HMAC_Compute(algorithm, key, data, false, &mac);
      Line({"hmac", std::to_string(algorithm), Hex(key), Hex(data), Hex(mac)});
    }
  }
  for (int iterations : {10, 21122}) {
    for (size_t length : {16u, 32u, 64u}) {
      const std::string password = Random(16), salt = Random(32);
      std::string key;
      RylQuicCipherEngine::DeriveKeyPbkdf2(password, salt, iterations, length, &key);
      Line({"pbkdf2", std::to_string(iterations), std::to_string(length), Hex(password),
            Hex(salt), Hex(key)});
    }
  }
  X25519Line("x25519", nullptr);
  std::unique_ptr<net::Curve25519KeyExchange> renewal = Facade::CreateRenewalKeyExchange();
  X25519Line("x25519_renewal", renewal.get());
  for (size_t length : {0u, 1u, 1350u, 2028u}) {
    const std::string key = Random(16), plaintext = Random(length);
    std::string sealed;
    Facade::EncryptData(key, plaintext, &sealed);
    Line({"gcm", Hex(net::kEngineNoncePrefix), Hex(key), Hex(plaintext), Hex(sealed)});
  }
  std::string engine_public;
  Facade::GetKeyExchangePublicKey(&engine_public);
  Line({"engine_public", Hex(engine_public)});

  net::test::RenewalPair pair(2, "oracle", false);
  // Messages pile up in the sent lists across renewals, so the sizes taken before each run mark
  // where this round's messages begin. Without them the second line could pick up values from the
  // first renewal.
  for (int n = 1; n <= 2; ++n) {
    const size_t requests = pair.client.sent.size();
    const size_t responses = pair.server.sent.size();
    pair.RunClientStarted();
    std::string client_public, server_public;
    for (size_t i = requests; i < pair.client.sent.size(); ++i) {
      // Bytes 224 to 255 of the request body hold the client's public value; the response has the
      // server's at 192 to 223.
      if (pair.client.sent[i].type == net::kKeyExchangeReq)
        client_public = pair.client.sent[i].body.substr(224, 32);
    }
    for (size_t i = responses; i < pair.server.sent.size(); ++i) {
      if (pair.server.sent[i].type == net::kKeyExchangeResp)
        server_public = pair.server.sent[i].body.substr(192, 32);
    }
    Line({"renewal", std::to_string(n), Hex(client_public), Hex(server_public),
          pair.Completed() ? "1" : "0"});
  }
  return 0;
}
