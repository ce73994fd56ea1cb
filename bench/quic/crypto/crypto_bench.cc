// Throughput of our SM3, SM4, HMAC-SM3 and X25519 beside OpenSSL's, and the
// packet ciphers at 1,252 bytes on the wire (15-byte header as associated
// data, 1,225-byte plaintext, 1,237-byte sealed payload). After the run the
// ours/OpenSSL ratios are printed. No speed is asserted anywhere.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "quic/crypto/crypto_tags.h"
#include "quic/crypto/curve25519_key_exchange.h"
#include "quic/crypto/hmac_sm3.h"
#include "quic/crypto/quic_decrypter.h"
#include "quic/crypto/quic_encrypter.h"
#include "quic/crypto/quic_random.h"
#include "quic/crypto/sm3.h"
#include "quic/crypto/sm4.h"

namespace net {
namespace {

constexpr size_t kHeaderSize = 15;
constexpr size_t kPlaintextSize = 1225;
constexpr size_t kSealedSize = kPlaintextSize + 12;

std::vector<uint8_t> Filled(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
  return v;
}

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
BENCHMARK(BM_SM3_Ours)->Arg(1225)->Arg(16384);

void BM_SM3_OpenSSL(benchmark::State& state) {
  auto data = Filled(static_cast<size_t>(state.range(0)));
  uint8_t out[32];
  unsigned int len;
  const EVP_MD* md = EVP_sm3();
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SM3_OpenSSL)->Arg(1225)->Arg(16384);

void BM_SM4_Ecb_Ours(benchmark::State& state) {
  auto data = Filled(16384);
  std::vector<uint8_t> out(data.size());
  Sm4Key ks;
  SM4_SetEncryptKey(&ks, kKey);
  for (auto _ : state) {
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

void BM_SM4_Ctr_Ours(benchmark::State& state) {
  auto data = Filled(16384);
  std::vector<uint8_t> out(data.size());
  Sm4Key ks;
  SM4_SetEncryptKey(&ks, kKey);
  for (auto _ : state) {
    uint8_t counter[16] = {}, stream[16];
    unsigned int pos = 0;
    SM4_CtrEncrypt(data.data(), out.data(), data.size(), &ks, counter, stream, &pos);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * 16384);
}
BENCHMARK(BM_SM4_Ctr_Ours);

void BM_SM4_Ctr_OpenSSL(benchmark::State& state) {
  auto data = Filled(16384);
  std::vector<uint8_t> out(data.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const uint8_t iv[16] = {};
  int len;
  for (auto _ : state) {
    EVP_EncryptInit_ex(ctx, EVP_sm4_ctr(), nullptr, kKey, iv);
    EVP_EncryptUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(data.size()));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * 16384);
}
BENCHMARK(BM_SM4_Ctr_OpenSSL);

void BM_HmacSm3_Ours(benchmark::State& state) {
  auto data = Filled(1252);
  uint8_t mac[32];
  for (auto _ : state) {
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
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_X25519_Ours);

void BM_X25519_OpenSSL(benchmark::State& state) {
  const std::string a(32, 'a');
  auto bob = Curve25519KeyExchange::New(std::string(32, 'b'));
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(
      EVP_PKEY_X25519, nullptr, reinterpret_cast<const uint8_t*>(a.data()), 32);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_X25519, nullptr, reinterpret_cast<const uint8_t*>(bob->GetPublicValue().data()),
      32);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv, nullptr);
  EVP_PKEY_derive_init(ctx);
  EVP_PKEY_derive_set_peer(ctx, peer);
  uint8_t out[32];
  for (auto _ : state) {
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
  encrypter->EncryptPacket(pn, aad, pt, sealed, &len, sizeof(sealed));
  const std::string_view sealed_view(sealed, len);
  for (auto _ : state) {
    bool ok = open ? decrypter->DecryptPacket(pn, aad, sealed_view, opened, &len, sizeof(opened))
                   : encrypter->EncryptPacket(pn, aad, pt, sealed, &len, sizeof(sealed));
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
void BM_Seal_NULN(benchmark::State& s) { SealOpen(s, kNULN, false); }
void BM_Open_NULN(benchmark::State& s) { SealOpen(s, kNULN, true); }
BENCHMARK(BM_Seal_AESG);
BENCHMARK(BM_Open_AESG);
BENCHMARK(BM_Seal_SM4G);
BENCHMARK(BM_Open_SM4G);
BENCHMARK(BM_Seal_NULN);
BENCHMARK(BM_Open_NULN);

// Raw EVP AES-128-GCM at the same sizes: the cost of our wrapper is the gap.
void BM_Seal_RawEvpAesGcm(benchmark::State& state) {
  auto header = Filled(kHeaderSize);
  auto plaintext = Filled(kPlaintextSize);
  uint8_t out[kSealedSize];
  uint8_t iv[12] = {1};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, kKey, nullptr);
  int len;
  for (auto _ : state) {
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(ctx, nullptr, &len, header.data(), kHeaderSize);
    EVP_EncryptUpdate(ctx, out, &len, plaintext.data(), kPlaintextSize);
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
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 12, sealed + kPlaintextSize);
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
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto bytes = run.counters.find("bytes_per_second");
      auto items = run.counters.find("items_per_second");
      if (bytes != run.counters.end()) bytes_[run.benchmark_name()] = bytes->second.value;
      if (items != run.counters.end()) items_[run.benchmark_name()] = items->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatios() const {
    std::printf("\nours/OpenSSL (above 1.0: ours is faster)\n");
    Ratio(bytes_, "SM3 1225 B", "BM_SM3_Ours/1225", "BM_SM3_OpenSSL/1225");
    Ratio(bytes_, "SM3 16 KiB", "BM_SM3_Ours/16384", "BM_SM3_OpenSSL/16384");
    Ratio(bytes_, "SM4 ECB 16 KiB", "BM_SM4_Ecb_Ours", "BM_SM4_Ecb_OpenSSL");
    Ratio(bytes_, "SM4 CTR 16 KiB", "BM_SM4_Ctr_Ours", "BM_SM4_Ctr_OpenSSL");
    Ratio(bytes_, "HMAC-SM3 1252 B", "BM_HmacSm3_Ours", "BM_HmacSm3_OpenSSL");
    Ratio(items_, "X25519 shared keys", "BM_X25519_Ours", "BM_X25519_OpenSSL");
  }

 private:
  static void Ratio(const std::map<std::string, double>& rates, const char* label,
                    const char* ours, const char* theirs) {
    // With --benchmark_repetitions the medians are the figures to compare.
    auto a = rates.find(std::string(ours) + "_median");
    auto b = rates.find(std::string(theirs) + "_median");
    if (a == rates.end() || b == rates.end()) {
      a = rates.find(ours);
      b = rates.find(theirs);
    }
    if (a == rates.end() || b == rates.end() || b->second <= 0) return;  // filtered out
    std::printf("  %-20s %6.2f\n", label, a->second / b->second);
  }

  std::map<std::string, double> bytes_, items_;
};

}  // namespace
}  // namespace net

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  net::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
