// EncryptData then DecryptData through the facade against the same work on
// raw OpenSSL EVP AES-128-GCM (key set per packet, a QuicRandom number as
// nonce tail and associated data, 12-byte tag), and one complete key renewal
// per iteration between two production managers over the in-memory owners.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "base/logging.h"
#include "client/key_exchange_test_support.h"
#include "client/ryl_quic_encrypter_if.h"
#include "quic/crypto/quic_random.h"
#include "quic/crypto/ryl_nonce_prefix.h"

namespace {

// PrintSummary looks its rows up by names ending in /1350, so a change here needs the same change
// there.
constexpr size_t kPlaintext = 1350;
// Sixteen bytes, the key length AES-128 takes.
const std::string kKey(16, '\x3c');

void BM_EngineSealOpen(benchmark::State& state) {
  const std::string plaintext(static_cast<size_t>(state.range(0)), 'p');
  std::string sealed, opened;
  for (auto _ : state) {
    if (!RylQuicEncrypterIF::EncryptData(kKey, plaintext, &sealed) ||
        !RylQuicEncrypterIF::DecryptData(kKey, sealed, &opened)) {
      state.SkipWithError("seal or open failed");
      break;
    }
    benchmark::DoNotOptimize(opened.data());
  }
  // The rate is taken over CPU time, the library's default without UseRealTime, so the summary's
  // time per packet is CPU time too.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EngineSealOpen)->Arg(kPlaintext);

void BM_RawEvpSealOpen(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string plaintext(size, 'p');
  // Laid out as the 8-byte number, the ciphertext and the 12-byte tag: 1370 bytes for a 1350-byte
  // plaintext. GCM does not pad, so the ciphertext is as long as the plaintext.
  std::string sealed(8 + size + 12, '\0'), opened(size, '\0');
  const auto* key = reinterpret_cast<const unsigned char*>(kKey.data());
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  // Chooses the cipher once, without key or nonce. The calls in the loop pass a null cipher to
  // keep this choice and set only the key and nonce.
  EVP_EncryptInit_ex(enc, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
  EVP_DecryptInit_ex(dec, EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
  for (auto _ : state) {
    const uint64_t number = net::QuicRandom::GetInstance()->RandUint64();
    unsigned char nonce[12];
    std::memcpy(nonce, net::kEngineNoncePrefix.data(), 4);
    // The nonce is 4 fixed prefix bytes and the 8-byte number, which fills the 12 bytes GCM takes
    // by default.
    std::memcpy(nonce + 4, &number, 8);
    auto* out = reinterpret_cast<unsigned char*>(sealed.data());
    std::memcpy(out, &number, 8);
    int length = 0;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, key, nonce);
    // A null output buffer marks the input as associated data: the number is authenticated but not
    // encrypted. The opening side must feed the same 8 bytes before the ciphertext.
    EVP_EncryptUpdate(enc, nullptr, &length, out, 8);
    EVP_EncryptUpdate(enc, out + 8, &length,
                      reinterpret_cast<const unsigned char*>(plaintext.data()),
                      static_cast<int>(size));
    // The tag can be read only after this call. GCM has no last block to write, so nothing lands
    // at this position, where the tag goes next.
    EVP_EncryptFinal_ex(enc, out + 8 + length, &length);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 12, out + 8 + size);
    EVP_DecryptInit_ex(dec, nullptr, nullptr, key, nonce);
    EVP_DecryptUpdate(dec, nullptr, &length, out, 8);
    EVP_DecryptUpdate(dec, reinterpret_cast<unsigned char*>(opened.data()), &length, out + 8,
                      static_cast<int>(size));
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 12, out + 8 + size);
    // The plaintext is already in |opened| by now, but only a result of 1 shows that the tag
    // matched, so the expected tag has to be set before this call.
    if (EVP_DecryptFinal_ex(dec, reinterpret_cast<unsigned char*>(opened.data()) + length,
                            &length) != 1) {
      state.SkipWithError("tag mismatch");
      break;
    }
    benchmark::DoNotOptimize(opened.data());
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawEvpSealOpen)->Arg(kPlaintext);

// Both fresh pairs, four PBKDF2 derivations, four messages encoded and
// decoded, the saves accepted by a database double.
void BM_KeyRenewal(benchmark::State& state) {
  // One pair serves the whole run, so its construction is not timed and each iteration renews on
  // the same two managers.
  net::test::RenewalPair pair(2, "bench", false);
  for (auto _ : state) {
    pair.RunClientStarted();
    if (!pair.Completed()) {
      state.SkipWithError("renewal did not complete");
      break;
    }
    // Empties what both sides recorded, so the records do not pile up from one renewal to the
    // next. This is inside the timed loop.
    pair.client.sent.clear();
    pair.server.sent.clear();
    pair.client.event_results.clear();
    pair.server.event_results.clear();
    pair.client.connection_timeouts.clear();
    pair.server.connection_timeouts.clear();
    pair.client_db.saves.clear();
    pair.server_db.saves.clear();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyRenewal);

class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto items = run.counters.find("items_per_second");
      if (items != run.counters.end()) items_[run.benchmark_name()] = items->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintSummary() const {
    const double engine = Rate("BM_EngineSealOpen/1350");
    const double raw = Rate("BM_RawEvpSealOpen/1350");
    if (engine > 0 && raw > 0) {
      // Time per packet: the engine's over raw OpenSSL's.
      std::printf("engine/raw seal+open 1350: %.3f\n", raw / engine);
      std::printf("ns per packet: engine %.0f, raw %.0f\n", 1e9 / engine, 1e9 / raw);
    }
    const double renewals = Rate("BM_KeyRenewal");
    if (renewals > 0) std::printf("key renewals per second: %.0f\n", renewals);
  }

 private:
  // With repetitions the library also reports a row ending in _median, which is preferred over the
  // plain row, where the last repetition overwrites the others. Returns 0 for a benchmark that did
  // not run, and PrintSummary then leaves its line out.
  double Rate(const std::string& name) const {
    auto median = items_.find(name + "_median");
    if (median != items_.end()) return median->second;
    auto it = items_.find(name);
    return it == items_.end() ? 0 : it->second;
  }
  std::map<std::string, double> items_;
};

}  // namespace

int main(int argc, char** argv) {
  // Lines are not what is measured.
  base::SetMinLogLevel(base::LOG_FATAL);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
