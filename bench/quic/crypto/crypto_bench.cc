// Throughput of our SM3, SM4, HMAC-SM3 and X25519 beside OpenSSL's (SM4 and
// X25519 on each implementation this CPU runs), and the packet ciphers at
// 1,350 bytes on the wire (15-byte header as associated data, 1,323-byte
// plaintext, 1,335-byte sealed payload) beside the same work done through
// OpenSSL. After the run the ours/OpenSSL ratios are printed, with the paths
// the public calls took. No speed is asserted anywhere.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "quic/crypto/crypto_tags.h"
#include "quic/crypto/curve25519_key_exchange.h"
#include "quic/crypto/curve25519_paths.h"
#include "quic/crypto/hmac_sm3.h"
#include "quic/crypto/quic_decrypter.h"
#include "quic/crypto/quic_encrypter.h"
#include "quic/crypto/quic_random.h"
#include "quic/crypto/sm3.h"
#include "quic/crypto/sm4.h"
#include "quic/crypto/sm4_paths.h"

namespace net {
namespace {

// Each primitive is timed on our code and on OpenSSL's with equal inputs, so that the two rates
// can be divided. Setup such as key schedules and contexts mostly stays outside the timed loops,
// and each benchmark publishes a byte rate, an item rate or both. RatioReporter stores those rates
// by benchmark name while the runs are reported, and main has it print the ratios once they are
// done. The names are therefore the link between the halves: a benchmark renamed or registered
// with other arguments loses its row without an error unless PrintRatios changes too.
constexpr size_t kHeaderSize = 15;
constexpr size_t kPlaintextSize = 1323;
// The 12 is the length of the tag kept on the wire. The OpenSSL versions below write 12 as a
// literal, so the two must change together.
constexpr size_t kSealedSize = kPlaintextSize + 12;

// Gives repeatable data without a random source: the bytes start 7, 138, 13 (269 modulo 256). As
// 131 is odd, 256 values pass before the pattern repeats.
std::vector<uint8_t> Filled(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
  return v;
}

// Shared by our side and OpenSSL's, as the SM4, AES-128 and HMAC key, so that both do the same
// work.
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

void BM_SM3_Ours(benchmark::State& state) {
  auto data = Filled(static_cast<size_t>(state.range(0)));
  uint8_t out[32];
  for (auto _ : state) {
    SM3_Digest(data.data(), data.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SM3_Ours)->Arg(1024)->Arg(16384);

void BM_SM3_OpenSSL(benchmark::State& state) {
  auto data = Filled(static_cast<size_t>(state.range(0)));
  uint8_t out[32];
  unsigned int len;
  const EVP_MD* md = EVP_sm3();
  for (auto _ : state) {
    // The one-shot call sets up, hashes and finishes for each buffer, so the setup is timed along
    // with the hashing.
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SM3_OpenSSL)->Arg(1024)->Arg(16384);

void BM_SM4_Ecb_Ours(benchmark::State& state) {
  auto data = Filled(16384);
  std::vector<uint8_t> out(data.size());
  Sm4Key ks;
  // The schedule is computed once, as OpenSSL's is in its context, so the loop times block
  // encryption alone.
  SM4_SetEncryptKey(&ks, kKey);
  for (auto _ : state) {
    // Ours takes 1024 calls of 16 bytes, while OpenSSL gets the 16384 bytes in one call. The ratio
    // thus includes the cost of the calls and whatever OpenSSL gains from seeing many blocks
    // together.
    for (size_t off = 0; off < data.size(); off += 16) {
      SM4_EncryptBlock(data.data() + off, out.data() + off, &ks);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * 16384);
}
BENCHMARK(BM_SM4_Ecb_Ours);

void BM_SM4_Ecb_OpenSSL(benchmark::State& state) {
  auto data = Filled(16384);
  std::vector<uint8_t> out(data.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, kKey, nullptr);
  // The input is 1024 whole blocks, so each update writes all of its output and holds nothing
  // back. The loop can reuse the context without a final call.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int len;
  for (auto _ : state) {
    EVP_EncryptUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size()));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * 16384);
}
BENCHMARK(BM_SM4_Ecb_OpenSSL);

// Counter mode over |size| bytes, one call per buffer.
template <class Encrypt>
void CtrLoop(benchmark::State& state, size_t size, Encrypt encrypt) {
  auto data = Filled(size);
  std::vector<uint8_t> out(data.size());
  Sm4Key ks;
  SM4_SetEncryptKey(&ks, kKey);
  for (auto _ : state) {
    // The counter and position start afresh for each buffer, so every iteration does the same
    // work. The stream block is left unset, so the cipher must not read it while the position is
    // 0.
    uint8_t counter[16] = {}, stream[16];
    unsigned int pos = 0;
    encrypt(data.data(), out.data(), data.size(), &ks, counter, stream, &pos);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}

// On one path (its index in kSm4Paths).
void BM_SM4_Ctr_Path(benchmark::State& state) {
  const Sm4Path path = kSm4Paths[state.range(0)];
  // An unavailable path must not be called, so the run ends here before any loop. It then sets no
  // rate, and its row is missing from the table.
  if (!Sm4PathAvailable(path)) {
    state.SkipWithError("path not available on this CPU");
    return;
  }
  state.SetLabel(Sm4PathName(path));
  // The lambda binds the path, which gives the call the same shape as SM4_CtrEncrypt, so both can
  // go through CtrLoop.
  CtrLoop(state, static_cast<size_t>(state.range(1)),
          [path](const uint8_t* in, uint8_t* out, size_t len, const Sm4Key* ks, uint8_t* counter,
                 uint8_t* stream, unsigned int* pos) {
            Sm4CtrEncryptOn(path, in, out, len, ks, counter, stream, pos);
          });
}
// Six runs, named for example BM_SM4_Ctr_Path/2/16384. The indices must stay inside kSm4Paths, and
// a path added there needs its index here too, since PrintRatios walks the whole array.
BENCHMARK(BM_SM4_Ctr_Path)->ArgsProduct({{0, 1, 2}, {1024, 16384}});

// Through the public call, which takes the selected path.
void BM_SM4_Ctr_Ours(benchmark::State& state) {
  CtrLoop(state, static_cast<size_t>(state.range(0)), SM4_CtrEncrypt);
}
BENCHMARK(BM_SM4_Ctr_Ours)->Arg(1024)->Arg(16384);

void BM_SM4_Ctr_OpenSSL(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  auto data = Filled(size);
  std::vector<uint8_t> out(data.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const uint8_t iv[16] = {};
  EVP_EncryptInit_ex(ctx, EVP_sm4_ctr(), nullptr, kKey, iv);
  int len;
  for (auto _ : state) {
    // Giving the IV again also restarts the counter, so each buffer is encrypted from the same
    // point, as in CtrLoop.
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);  // the key stays scheduled
    EVP_EncryptUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size()));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SM4_Ctr_OpenSSL)->Arg(1024)->Arg(16384);

void BM_HmacSm3_Ours(benchmark::State& state) {
  auto data = Filled(1252);
  uint8_t mac[32];
  for (auto _ : state) {
    // The key is passed on every call, here and in the OpenSSL version, so both sides pay for the
    // HMAC key setup per message.
    Hmac_SM3_Digest(data.data(), data.size(), kKey, sizeof(kKey), mac);
    benchmark::DoNotOptimize(mac);
  }
  state.SetBytesProcessed(state.iterations() * 1252);
}
BENCHMARK(BM_HmacSm3_Ours);

void BM_HmacSm3_OpenSSL(benchmark::State& state) {
  auto data = Filled(1252);
  uint8_t mac[32];
  unsigned int len;
  for (auto _ : state) {
    HMAC(EVP_sm3(), kKey, sizeof(kKey), data.data(), data.size(), mac, &len);
    benchmark::DoNotOptimize(mac);
  }
  state.SetBytesProcessed(state.iterations() * 1252);
}
BENCHMARK(BM_HmacSm3_OpenSSL);

void BM_X25519_Ours(benchmark::State& state) {
  auto alice = Curve25519KeyExchange::New(std::string(32, 'a'));
  auto bob = Curve25519KeyExchange::New(std::string(32, 'b'));
  std::string shared;
  for (auto _ : state) {
    alice->CalculateSharedKey(bob->GetPublicValue(), &shared);
    benchmark::DoNotOptimize(shared.data());
  }
  // The work is counted in keys, not bytes, so PrintRatios looks this rate up among the items.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_X25519_Ours);

void BM_X25519_Path(benchmark::State& state) {
  const X25519Path path = kX25519Paths[state.range(0)];
  if (!X25519PathAvailable(path)) {
    state.SkipWithError("path not available on this CPU");
    return;
  }
  state.SetLabel(X25519PathName(path));
  // The value 9 followed by zeros is the X25519 base point, in little-endian order.
  uint8_t scalar[32], u[32] = {9}, out[32];
  std::memset(scalar, 'a', sizeof(scalar));
  // Multiplying the base point by the second scalar yields the peer's public value. It is written
  // over its own input, so X25519On has to cope with the output and the point being the same
  // array.
  X25519On(path, u, std::vector<uint8_t>(32, 'b').data(), u);  // a peer's public value
  for (auto _ : state) {
    X25519On(path, out, scalar, u);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
// The range ends at the last index of kX25519Paths that is to be timed; a further path needs a
// higher end.
BENCHMARK(BM_X25519_Path)->DenseRange(0, 1);

void BM_X25519_OpenSSL(benchmark::State& state) {
  const std::string a(32, 'a');
  auto bob = Curve25519KeyExchange::New(std::string(32, 'b'));
  // The scalar and the peer match those in BM_X25519_Ours, so both sides derive from the same
  // pair.
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_X25519, nullptr, reinterpret_cast<const uint8_t*>(a.data()), 32);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_X25519, nullptr, reinterpret_cast<const uint8_t*>(bob->GetPublicValue().data()),
      32);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv, nullptr);
  // Initialising and setting the peer happen once, which leaves the derivation alone in the loop.
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, peer);
  uint8_t out[32];
  for (auto _ : state) {
    // The length is the buffer's capacity going in and the secret's size coming out, so it is set
    // again before each call.
    size_t len = sizeof(out);
    EVP_PKEY_derive(ctx, out, &len);
    benchmark::DoNotOptimize(out);
  }
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(priv);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_X25519_OpenSSL);

// Packet seal and open through the factories, per packet.
void SealOpen(benchmark::State& state, QuicTag tag, bool open) {
  auto encrypter = QuicEncrypter::Create(tag);
  auto decrypter = QuicDecrypter::Create(tag);
  // The keyed ciphers get the 16 bytes of kKey and a 4-byte nonce prefix. Both directions must
  // receive the same values, or opening would fail.
  const std::string key = tag == kNULN ? "" : std::string(reinterpret_cast<const char*>(kKey), 16);
  const std::string prefix = tag == kNULN ? "" : "pfx1";
  encrypter->SetKey(key);
  encrypter->SetNoncePrefix(prefix);
  decrypter->SetKey(key);
  decrypter->SetNoncePrefix(prefix);
  auto header = Filled(kHeaderSize);
  auto plaintext = Filled(kPlaintextSize);
  std::string_view aad(reinterpret_cast<const char*>(header.data()), header.size());
  std::string_view pt(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
  char sealed[kSealedSize], opened[kSealedSize];
  size_t len = 0;
  uint64_t pn = 1;
  // Runs in both modes, but matters for opening: it makes the packet that the loop decrypts again
  // and again.
  encrypter->EncryptPacket(pn, aad, pt, sealed, &len, sizeof(sealed));
  // The view fixes the sealed length now, because the loop writes other results into the same
  // variable.
  const std::string_view sealed_view(sealed, len);
  for (auto _ : state) {
    // Opening needs the packet number and associated data used for sealing, so the number stays 1.
    // Sealing repeats it as well, which makes every iteration identical.
    bool ok = open ? decrypter->DecryptPacket(pn, aad, sealed_view, opened, &len, sizeof(opened))
                   : encrypter->EncryptPacket(pn, aad, pt, sealed, &len, sizeof(sealed));
    // A call that fails early would look fast, so the run is marked as failed and left.
    if (!ok) {
      state.SkipWithError("cipher failed");
      break;
    }
    benchmark::DoNotOptimize(len);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (kHeaderSize + kSealedSize));
}

void BM_Seal_AESG(benchmark::State& s) { SealOpen(s, kAESG, false); }
void BM_Open_AESG(benchmark::State& s) { SealOpen(s, kAESG, true); }
void BM_Seal_SM4G(benchmark::State& s) { SealOpen(s, kSM4G, false); }
void BM_Open_SM4G(benchmark::State& s) { SealOpen(s, kSM4G, true); }
// The null cipher has no OpenSSL counterpart here, so these two appear in the console output but
// not among the ratios.
void BM_Seal_NULN(benchmark::State& s) { SealOpen(s, kNULN, false); }
void BM_Open_NULN(benchmark::State& s) { SealOpen(s, kNULN, true); }
BENCHMARK(BM_Seal_AESG);
BENCHMARK(BM_Open_AESG);
BENCHMARK(BM_Seal_SM4G);
BENCHMARK(BM_Open_SM4G);
BENCHMARK(BM_Seal_NULN);
BENCHMARK(BM_Open_NULN);

// SM4G's work done through OpenSSL, keyed once like ours: EVP SM4-CTR over
// the plaintext (only the IV set per packet), then HMAC-SM3 through EVP_MAC
// (re-initialised with the kept key) over header and ciphertext.
void BM_SealOpen_RawEvpSm4CtrHmacSm3(benchmark::State& state) {
  auto header = Filled(kHeaderSize);
  auto plaintext = Filled(kPlaintextSize);
  // The MAC is produced at its full 32 bytes and then cut to the 12 that fit behind the
  // ciphertext.
  uint8_t out[kSealedSize], mac[32];
  uint8_t iv[16] = {1};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_sm4_ctr(), nullptr, kKey, iv);
  // Fetching looks the algorithm up in the providers, which is slow, so it is done once outside
  // the loop.
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* mctx = EVP_MAC_CTX_new(hmac);
  char digest[] = "SM3";
  // The array must end with OSSL_PARAM_END. A length of 0 lets OpenSSL measure the digest name
  // itself.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
  EVP_MAC_init(mctx, kKey, sizeof(kKey), params);
  int len;
  size_t mac_len;
  for (auto _ : state) {
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(ctx, out, &len, plaintext.data(), kPlaintextSize);
    // A null key restarts the MAC with the key already set. It has to come before the updates,
    // since the previous iteration finished the context.
    EVP_MAC_init(mctx, nullptr, 0, nullptr);
    EVP_MAC_update(mctx, header.data(), kHeaderSize);
    // The MAC covers the ciphertext, so this must follow the encryption above.
    EVP_MAC_update(mctx, out, kPlaintextSize);
    EVP_MAC_final(mctx, mac, &mac_len, sizeof(mac));
    std::memcpy(out + kPlaintextSize, mac, 12);
    benchmark::DoNotOptimize(out);
  }
  EVP_MAC_CTX_free(mctx);
  EVP_MAC_free(hmac);
  EVP_CIPHER_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (kHeaderSize + kSealedSize));
}
BENCHMARK(BM_SealOpen_RawEvpSm4CtrHmacSm3);

// Raw EVP AES-128-GCM at the same sizes: the cost of our wrapper is the gap.
void BM_Seal_RawEvpAesGcm(benchmark::State& state) {
  auto header = Filled(kHeaderSize);
  auto plaintext = Filled(kPlaintextSize);
  uint8_t out[kSealedSize];
  uint8_t iv[12] = {1};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The key is set here without an IV; the loop supplies a new one per packet and so avoids
  // repeating the key schedule.
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, kKey, nullptr);
  int len;
  for (auto _ : state) {
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    // A null output marks the input as associated data, which GCM needs before the plaintext.
    EVP_EncryptUpdate(ctx, nullptr, &len, header.data(), kHeaderSize);
    EVP_EncryptUpdate(ctx, out, &len, plaintext.data(), kPlaintextSize);
    // GCM writes no bytes here, but this step completes the tag, so it must come before the tag is
    // read.
    EVP_EncryptFinal_ex(ctx, out + kPlaintextSize, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 12, out + kPlaintextSize);
    benchmark::DoNotOptimize(out);
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (kHeaderSize + kSealedSize));
}
BENCHMARK(BM_Seal_RawEvpAesGcm);

void BM_Open_RawEvpAesGcm(benchmark::State& state) {
  auto header = Filled(kHeaderSize);
  auto plaintext = Filled(kPlaintextSize);
  uint8_t sealed[kSealedSize], out[kSealedSize];
  uint8_t iv[12] = {1};
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  int len;
  // Seals one packet before the timing starts, with the key, IV and header the loop will use to
  // open it.
  EVP_EncryptInit_ex(enc, EVP_aes_128_gcm(), nullptr, kKey, iv);
  EVP_EncryptUpdate(enc, nullptr, &len, header.data(), kHeaderSize);
  EVP_EncryptUpdate(enc, sealed, &len, plaintext.data(), kPlaintextSize);
  EVP_EncryptFinal_ex(enc, sealed + kPlaintextSize, &len);
  EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 12, sealed + kPlaintextSize);
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, kKey, nullptr);
  for (auto _ : state) {
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    EVP_DecryptUpdate(ctx, nullptr, &len, header.data(), kHeaderSize);
    EVP_DecryptUpdate(ctx, out, &len, sealed, kPlaintextSize);
    // The expected tag has to be in place before the final call, which compares it.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 12, sealed + kPlaintextSize);
    // The update left 1323 in len, so the output pointer is just behind the plaintext. A result
    // other than 1 means the tag did not match.
    if (EVP_DecryptFinal_ex(ctx, out + len, &len) != 1) {
      state.SkipWithError("tag mismatch");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * (kHeaderSize + kSealedSize));
}
BENCHMARK(BM_Open_RawEvpAesGcm);

// Console output as usual, plus the rates kept for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Called repeatedly as results arrive, so the maps fill up over the run. Repetitions that share
  // a name overwrite each other, while aggregates such as the median carry a suffix and keep their
  // own entries. The call to the base class at the end is what prints the usual output.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto bytes = run.counters.find("bytes_per_second");
      auto items = run.counters.find("items_per_second");
      if (bytes != run.counters.end()) bytes_[run.benchmark_name()] = bytes->second.value;
      if (items != run.counters.end()) items_[run.benchmark_name()] = items->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Meaningful only after the benchmarks have run. Each name must equal the registered one
  // including its arguments, as in BM_SM3_Ours/1024.
  void PrintRatios() const {
    std::printf("\npaths taken: SM4 %s, X25519 %s\n", Sm4PathName(Sm4SelectedPath()),
                X25519PathName(X25519SelectedPath()));
    std::printf("ours/OpenSSL (above 1.0: ours is faster)\n");
    Ratio(bytes_, "SM3 1 KiB", "BM_SM3_Ours/1024", "BM_SM3_OpenSSL/1024");
    Ratio(bytes_, "SM3 16 KiB", "BM_SM3_Ours/16384", "BM_SM3_OpenSSL/16384");
    Ratio(bytes_, "SM4 ECB 16 KiB", "BM_SM4_Ecb_Ours", "BM_SM4_Ecb_OpenSSL");
    for (const char* size : {"1024", "16384"}) {
      const std::string theirs = std::string("BM_SM4_Ctr_OpenSSL/") + size;
      Ratio(bytes_, (std::string("SM4 CTR ") + size + " B"),
            (std::string("BM_SM4_Ctr_Ours/") + size), theirs);
      // Every path is divided by the same OpenSSL rate as the public call above it, so the rows
      // can be compared with each other.
      for (size_t i = 0; i < std::size(kSm4Paths); ++i) {
        const std::string ours = "BM_SM4_Ctr_Path/" + std::to_string(i) + "/" + size;
        Ratio(bytes_, (std::string("  ") + Sm4PathName(kSm4Paths[i])), ours,
              theirs);
      }
    }
    Ratio(bytes_, "HMAC-SM3 1252 B", "BM_HmacSm3_Ours", "BM_HmacSm3_OpenSSL");
    Ratio(items_, "X25519 shared keys", "BM_X25519_Ours", "BM_X25519_OpenSSL");
    for (size_t i = 0; i < std::size(kX25519Paths); ++i) {
      Ratio(items_, (std::string("  ") + X25519PathName(kX25519Paths[i])),
            ("BM_X25519_Path/" + std::to_string(i)), "BM_X25519_OpenSSL");
    }
    Ratio(items_, "SM4G seal 1350 B", "BM_Seal_SM4G", "BM_SealOpen_RawEvpSm4CtrHmacSm3");
    // Sealing and opening share one OpenSSL figure: counter mode applies the same keystream
    // operation both ways, and the MAC covers the same bytes.
    Ratio(items_, "SM4G open 1350 B", "BM_Open_SM4G", "BM_SealOpen_RawEvpSm4CtrHmacSm3");
    Ratio(items_, "AESG seal 1350 B", "BM_Seal_AESG", "BM_Seal_RawEvpAesGcm");
    Ratio(items_, "AESG open 1350 B", "BM_Open_AESG", "BM_Open_RawEvpAesGcm");
  }

 private:
  // Prints one row, or nothing if either rate is missing. Rates of 3.0e9 for ours and 2.0e9 for
  // OpenSSL print 1.50.
  static void Ratio(const std::map<std::string, double>& rates, const std::string& label,
                    const std::string& ours, const std::string& theirs) {
    // With --benchmark_repetitions the medians are the figures to compare.
    auto a = rates.find(ours + "_median");
    auto b = rates.find(theirs + "_median");
    // Unless both medians exist, both sides fall back to the plain names, so a median is never
    // divided by a single run.
    if (a == rates.end() || b == rates.end()) {
      a = rates.find(ours);
      b = rates.find(theirs);
    }
    // The last test also keeps a zero rate from becoming a divisor.
    if (a == rates.end() || b == rates.end() || b->second <= 0) return;  // filtered out
    std::printf("  %-20s %6.2f\n", label.c_str(), a->second / b->second);
  }

  // Rates per second keyed by full benchmark name. A benchmark that sets both kinds has an entry
  // in each map.
  std::map<std::string, double> bytes_, items_;
};

}  // namespace
}  // namespace net

int main(int argc, char** argv) {
  // Removes the flags the library knows from argv, so what remains can be reported as
  // unrecognised.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  net::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Must follow the run, which is what fills the reporter's maps.
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
