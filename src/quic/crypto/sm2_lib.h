// SM2 building blocks over OpenSSL's EC arithmetic: the key type, the curve
// group from fixed parameters and the user digest Z of GB/T 32918.
#ifndef NET_QUIC_CRYPTO_SM2_LIB_H_
#define NET_QUIC_CRYPTO_SM2_LIB_H_

#include <openssl/bn.h>
#include <openssl/ec.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quic/crypto/kdf_x963.h"

namespace net {

// The identity used in Z when a key carries none: the customary default of
// the SM2 usage rules (16 bytes, ENTL 00 80). Every side uses this same text.
inline constexpr std::string_view kSm2DefaultUserId = "1234567812345678";

// Identities of this length or more are refused.
constexpr size_t kSm2MaxUserIdLength = 8192;

struct BnDeleter {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
struct BnCtxDeleter {
  void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct EcPointDeleter {
  void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
};
struct EcGroupDeleter {
  void operator()(EC_GROUP* g) const { EC_GROUP_free(g); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnDeleter>;
using BnCtxPtr = std::unique_ptr<BN_CTX, BnCtxDeleter>;
using EcPointPtr = std::unique_ptr<EC_POINT, EcPointDeleter>;
using EcGroupPtr = std::unique_ptr<EC_GROUP, EcGroupDeleter>;

// An SM2 key: the group it lives on (borrowed), the private number or none,
// the public point and an optional user identity.
struct Sm2Key {
  const EC_GROUP* group = nullptr;
  BnPtr private_key;
  EcPointPtr public_key;
  std::optional<std::string> user_id;
};

// A deep copy (the group stays borrowed); null on allocation failure.
std::unique_ptr<Sm2Key> Sm2KeyDup(const Sm2Key& key);
// A fresh pair on |key->group|: d uniform in [1, n - 1], P = [d]G.
bool Sm2KeyGenerate(Sm2Key* key);

// |field_kind| 1 gives a prime-field group, anything else a binary-field one;
// all parameters are hexadecimal texts. Null on any failure.
EcGroupPtr SM2_new_curve_group(int field_kind, const char* p_hex, const char* a_hex,
                               const char* b_hex, const char* gx_hex, const char* gy_hex,
                               const char* n_hex, const char* h_hex);

// Attaches a copy of |id|; fails if the key already has one or |id| is
// kSm2MaxUserIdLength bytes or longer.
bool SM2_set_user_id(Sm2Key* key, std::string_view id);
// The attached identity, or null.
const std::string* SM2_get_user_id(const Sm2Key& key);

// a || b || xG || yG || xA || yA, each left-padded to the field size, into
// |out| (room for 6 field sizes). Returns the length, or -1.
int SM2_get_z_input(uint8_t* out, size_t out_size, const Sm2Key& key);
// Z = H(ENTL || ID || SM2_get_z_input). Returns 1, or 0 after printing
// "error: <file> <line>" to stderr.
int SM2_compute_z_value(const HashFunction& md, uint8_t* out, size_t* out_len,
                        const Sm2Key& key);
// H(Z || message) with Z from |id_md| and H = |msg_md|.
int SM2_compute_message_hash(const HashFunction& id_md, const HashFunction& msg_md,
                             const uint8_t* msg, size_t msg_len, uint8_t* out, size_t* out_len,
                             const Sm2Key& key);
// The same with SHA-256 for both.
int SM2_compute_message_hash(const uint8_t* msg, size_t msg_len, uint8_t* out, size_t* out_len,
                             const Sm2Key& key);

// Field size in bytes of |group|.
size_t Sm2FieldSize(const EC_GROUP* group);

}  // namespace net

#endif  // NET_QUIC_CRYPTO_SM2_LIB_H_
