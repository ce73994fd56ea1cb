// Runs the secret-handling code with its secrets marked undefined, for
// valgrind's memcheck to report any conditional jump or memory address that
// depends on them (run_constant_time.cmake runs it and reads the report).
//
//   constant_time_check library [field...]
//       SM4 (key schedules, every path the CPU valgrind shows runs, block
//       and counter mode), the SM4G seal and open, X25519 on every field
//       that CPU runs and on the fields named (valgrind's CPU hides BMI2
//       and ADX but runs MULX, ADCX and ADOX; VAES it cannot run at all)
//   constant_time_check host-fields
//       prints the X25519 fields of the real CPU (run without valgrind)
//   constant_time_check table
//       a table-lookup S-box, which memcheck must flag: shows the check can
//       fail
//
// After each run the outputs are declared defined and checked against the
// plain (unmarked) results, so that a path that did not run cannot pass.
#include <valgrind/memcheck.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "quic/crypto/curve25519_paths.h"
#include "quic/crypto/sm4_hmac_12_decrypter.h"
#include "quic/crypto/sm4_hmac_12_encrypter.h"
#include "quic/crypto/sm4_paths.h"

namespace {

using namespace net;

int failures = 0;

void Secret(void* p, size_t n) { (void)VALGRIND_MAKE_MEM_UNDEFINED(p, n); }
void Public(const void* p, size_t n) { (void)VALGRIND_MAKE_MEM_DEFINED(p, n); }

void Expect(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "constant_time_check: %s gave a wrong result\n", what.c_str());
    ++failures;
  }
}

void Fill(uint8_t* p, size_t n, uint8_t seed) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed + i * 29);
}

void CheckSm4() {
  uint8_t key[16], plain[16 * 37];
  Fill(key, sizeof(key), 1);
  Fill(plain, sizeof(plain), 2);
  Sm4Key enc_ref, dec_ref;
  SM4_SetEncryptKey(&enc_ref, key);
  SM4_SetDecryptKey(&dec_ref, key);
  uint8_t ecb_ref[sizeof(plain)], ctr_ref[sizeof(plain) - 5];
  Sm4EncryptBlocksOn(Sm4Path::kPortable, &enc_ref, plain, ecb_ref, 37);

  for (Sm4Path path : kSm4Paths) {
    if (!Sm4PathAvailable(path)) continue;
    const std::string name = Sm4PathName(path);
    std::printf("SM4 path checked: %s\n", name.c_str());
    uint8_t k[16], in[sizeof(plain)];
    std::memcpy(k, key, sizeof(k));
    std::memcpy(in, plain, sizeof(in));
    Secret(k, sizeof(k));
    Secret(in, sizeof(in));
    Sm4Key enc, dec;
    SM4_SetEncryptKey(&enc, k);
    SM4_SetDecryptKey(&dec, k);
    uint8_t ecb[sizeof(plain)], back[sizeof(plain)];
    Sm4EncryptBlocksOn(path, &enc, in, ecb, 37);
    Sm4EncryptBlocksOn(path, &dec, ecb, back, 37);
    // Counter mode in two calls, the second from inside a keystream block.
    uint8_t counter[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0xFF, 0xFF, 0xFF, 0xFD};
    uint8_t stream[16];
    unsigned int pos = 0;
    uint8_t ctr[sizeof(ctr_ref)];
    Sm4CtrEncryptOn(path, in, ctr, 100, &enc, counter, stream, &pos);
    Sm4CtrEncryptOn(path, in + 100, ctr + 100, sizeof(ctr) - 100, &enc, counter, stream, &pos);
    Public(ecb, sizeof(ecb));
    Public(back, sizeof(back));
    Public(ctr, sizeof(ctr));
    Public(&enc, sizeof(enc));
    Expect(std::memcmp(&enc, &enc_ref, sizeof(enc)) == 0, "SM4 key schedule on " + name);
    Expect(std::memcmp(ecb, ecb_ref, sizeof(ecb)) == 0, "SM4 blocks on " + name);
    Expect(std::memcmp(back, plain, sizeof(back)) == 0, "SM4 decryption on " + name);
    if (path == Sm4Path::kPortable) {
      std::memcpy(ctr_ref, ctr, sizeof(ctr));  // the other paths must agree with it
    } else {
      Expect(std::memcmp(ctr, ctr_ref, sizeof(ctr)) == 0, "SM4 counter mode on " + name);
    }
  }
}

// SM4G with the key and the plaintext secret; the tag comparison's result
// is declared public inside the decrypter.
void CheckSm4Hmac() {
  char key[16], plain[1323], header[15];
  Fill(reinterpret_cast<uint8_t*>(key), sizeof(key), 3);
  Fill(reinterpret_cast<uint8_t*>(plain), sizeof(plain), 4);
  Fill(reinterpret_cast<uint8_t*>(header), sizeof(header), 5);
  const std::string plain_ref(plain, sizeof(plain));
  Secret(key, sizeof(key));
  Secret(plain, sizeof(plain));
  Sm4Hmac12Encrypter encrypter;
  Sm4Hmac12Decrypter decrypter;
  bool ok = encrypter.SetKey(std::string_view(key, sizeof(key))) &&
            encrypter.SetNoncePrefix("pfx1") &&
            decrypter.SetKey(std::string_view(key, sizeof(key))) &&
            decrypter.SetNoncePrefix("pfx1");
  char sealed[sizeof(plain) + 12], opened[sizeof(plain)];
  size_t sealed_len = 0, opened_len = 0;
  ok = ok && encrypter.EncryptPacket(7, std::string_view(header, sizeof(header)),
                                     std::string_view(plain, sizeof(plain)), sealed,
                                     &sealed_len, sizeof(sealed));
  ok = ok && decrypter.DecryptPacket(7, std::string_view(header, sizeof(header)),
                                     std::string_view(sealed, sealed_len), opened, &opened_len,
                                     sizeof(opened));
  Expect(ok, "SM4G seal and open");
  Public(opened, sizeof(opened));
  Expect(ok && std::string(opened, opened_len) == plain_ref, "SM4G round trip");
}

void CheckX25519(const std::vector<std::string>& forced) {
  uint8_t scalar[32], u[32], ref[32];
  Fill(scalar, sizeof(scalar), 6);
  Fill(u, sizeof(u), 7);
  X25519On(X25519Path::kLimbs51, ref, scalar, u);
  for (X25519Path path : kX25519Paths) {
    const std::string name = X25519PathName(path);
    if (!X25519PathAvailable(path) &&
        std::find(forced.begin(), forced.end(), name) == forced.end()) {
      continue;
    }
    std::printf("X25519 field checked: %s\n", name.c_str());
    uint8_t k[32], out[32];
    std::memcpy(k, scalar, sizeof(k));
    Secret(k, sizeof(k));
    X25519On(path, out, k, u);
    Public(out, sizeof(out));
    Expect(std::memcmp(out, ref, sizeof(out)) == 0, "X25519 on " + name);
  }
}

// What the check must catch: an S-box looked up in a table by secret bytes.
__attribute__((noinline)) void TableSbox(const uint8_t* in, uint8_t* out, size_t n) {
  static uint8_t table[256];
  for (int i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(i * 7 + 3);
  for (size_t i = 0; i < n; ++i) out[i] = table[in[i]];
}

void CheckTableFixture() {
  uint8_t in[16], out[16];
  Fill(in, sizeof(in), 8);
  Secret(in, sizeof(in));
  TableSbox(in, out, sizeof(in));
  Public(out, sizeof(out));
  Expect(out[0] == static_cast<uint8_t>(8 * 7 + 3), "the table fixture");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "library") {
    CheckSm4();
    CheckSm4Hmac();
    CheckX25519(std::vector<std::string>(argv + 2, argv + argc));
  } else if (mode == "host-fields") {
    for (X25519Path path : kX25519Paths) {
      if (X25519PathAvailable(path)) std::printf("%s;", X25519PathName(path));
    }
  } else if (mode == "table") {
    CheckTableFixture();
  } else {
    std::fprintf(stderr, "usage: %s library [field...] | host-fields | table\n", argv[0]);
    return 2;
  }
  return failures == 0 ? 0 : 1;
}
