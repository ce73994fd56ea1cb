// The client's per-packet cost on its layer-one road, for payloads of 64,
// 1080 and 1252 bytes, beside raw OpenSSL AES-128-GCM over the same bytes:
//   BM_ClientSeal: a public header and a STREAM frame built and sealed by the
//     framer with the cipher the client's key installation makes (AESG, the
//     connection key, kSessionNoncePrefix), then the writer's reserve bits;
//   BM_ClientOpen: the same kind of packet from the gateway through the
//     client's receive filter (public-reset bit, reserve bits, hop check)
//     and the framer's decryption;
//   BM_RawEvpSeal / BM_RawEvpOpen: EVP AES-128-GCM with a 12-byte nonce and
//     tag and the same header as associated data.
// After the run the client/raw ratios are printed.
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/counting_framer_visitor.h"

#include "client/ryl_packet_number_hop.h"
#include "quic/core/quic_framer.h"
#include "quic/crypto/crypto_tags.h"
#include "quic/crypto/quic_decrypter.h"
#include "quic/crypto/quic_encrypter.h"
#include "quic/crypto/ryl_nonce_prefix.h"
#include "quic/session/quic_connection.h"

namespace net {
namespace {

constexpr QuicConnectionId kConnectionId = uint64_t{0x1234} << 32;
const std::string kKey = "0123456789abcdef";
constexpr uint8_t kReserveBits = 0xC0;
constexpr size_t kTagSize = 12;

QuicTime CreationTime() { return QuicTime::Zero().Add(QuicTime::Delta::FromSeconds(1)); }

// The ciphers as the session makes them for a connection key.
std::unique_ptr<QuicEncrypter> KeyedEncrypter() {
  std::unique_ptr<QuicEncrypter> encrypter = QuicEncrypter::Create(kAESG);
  if (!encrypter->SetKey(kKey) || !encrypter->SetNoncePrefix(kSessionNoncePrefix)) return nullptr;
  return encrypter;
}
std::unique_ptr<QuicDecrypter> KeyedDecrypter() {
  std::unique_ptr<QuicDecrypter> decrypter = QuicDecrypter::Create(kAESG);
  if (!decrypter->SetKey(kKey) || !decrypter->SetNoncePrefix(kSessionNoncePrefix)) return nullptr;
  return decrypter;
}

// One sealed packet of |framer|: a 6-byte-numbered header and a STREAM
// frame of |payload| bytes on stream 3. Empty on failure.
std::string Seal(QuicFramer* framer, QuicPacketNumber number, const std::string& payload) {
  QuicPacketHeader header;
  header.public_header.connection_id = kConnectionId;
  header.public_header.connection_id_length = PACKET_8BYTE_CONNECTION_ID;
  header.public_header.packet_number_length = PACKET_6BYTE_PACKET_NUMBER;
  header.packet_number = number;
  QuicStreamFrame stream(3, false, 0, payload);
  QuicFrames frames;
  frames.push_back(QuicFrame(&stream));
  char plain[2 * kMaxPacketSize];
  SentPacketInfo* info = nullptr;
  std::unique_ptr<QuicPacket> packet(
      framer->BuildDataPacket(header, frames, plain, sizeof(plain) - kTagSize, &info));
  delete info;
  if (!packet) return std::string();
  char sealed[2 * kMaxPacketSize];
  std::unique_ptr<QuicEncryptedPacket> result(
      framer->EncryptPayload(ENCRYPTION_NONE, number, *packet, sealed, sizeof(sealed)));
  if (!result) return std::string();
  std::string bytes(result->data(), result->length());
  // The writer's marker.
  bytes[0] = static_cast<char>(static_cast<uint8_t>(bytes[0]) | kReserveBits);
  return bytes;
}

constexpr size_t kHeaderLength = 1 + 8 + 6;

void BM_ClientSeal(benchmark::State& state) {
  QuicFramer framer(QuicSupportedVersions(), CreationTime(), IS_CLIENT);
  framer.SetEncrypter(ENCRYPTION_NONE, KeyedEncrypter());
  const std::string payload(static_cast<size_t>(state.range(0)), 'p');
  QuicPacketNumber number = kClientSendHopBase + 1;
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string sealed = Seal(&framer, number++, payload);
    if (sealed.empty()) {
      state.SkipWithError("seal failed");
      break;
    }
    bytes += sealed.size();
    benchmark::DoNotOptimize(sealed.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ClientSeal)->Arg(64)->Arg(1080)->Arg(1252);

void BM_ClientOpen(benchmark::State& state) {
  QuicFramer gateway(QuicSupportedVersions(), CreationTime(), IS_SERVER);
  gateway.SetEncrypter(ENCRYPTION_NONE, KeyedEncrypter());
  const std::string sealed =
      Seal(&gateway, 400001, std::string(static_cast<size_t>(state.range(0)), 'p'));
  QuicFramer framer(QuicSupportedVersions(), CreationTime(), IS_CLIENT);
  framer.SetDecrypter(ENCRYPTION_NONE, KeyedDecrypter());
  CountingFramerVisitor visitor;
  framer.set_visitor(&visitor);
  std::string datagram = sealed;
  for (auto _ : state) {
    // The receive path works on its own buffer, as the proxy's.
    memcpy(datagram.data(), sealed.data(), sealed.size());
    uint8_t* flags = reinterpret_cast<uint8_t*>(datagram.data());
    if ((*flags & 0x02) != 0 ||
        FilterReserveBits(true, kReserveBits, flags) == ReserveBitsVerdict::kDrop) {
      state.SkipWithError("filter dropped the packet");
      break;
    }
    QuicPacketNumber number = 0;
    if (!PeekPacketNumber(datagram.data(), datagram.size(), &number) ||
        !IsPacketNumberHop(number, 0)) {
      state.SkipWithError("hop check refused the packet");
      break;
    }
    benchmark::DoNotOptimize(
        framer.ProcessPacket(QuicEncryptedPacket(datagram.data(), datagram.size())));
  }
  if (visitor.errors != 0 || visitor.packets != static_cast<int64_t>(state.iterations()))
    state.SkipWithError("packets did not open");
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sealed.size()));
}
BENCHMARK(BM_ClientOpen)->Arg(64)->Arg(1080)->Arg(1252);

// Raw EVP AES-128-GCM: nonce prefix + 8-byte number, 12-byte tag, the
// header as associated data. |payload| plus the 1-byte private flags and a
// STREAM frame head is about what the framer seals; the raw runs take the
// payload alone, the floor under the client's figures.
struct RawGcm {
  // Keyed once, as our ciphers are; each packet sets only its nonce.
  explicit RawGcm(bool encrypt) : ctx(EVP_CIPHER_CTX_new()) {
    EVP_CipherInit_ex(ctx, EVP_aes_128_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    EVP_CipherInit_ex(ctx, nullptr, nullptr, reinterpret_cast<const uint8_t*>(kKey.data()),
                      nullptr, encrypt ? 1 : 0);
  }
  ~RawGcm() { EVP_CIPHER_CTX_free(ctx); }
  static void Nonce(uint64_t number, uint8_t nonce[12]) {
    memcpy(nonce, kSessionNoncePrefix.data(), 4);
    memcpy(nonce + 4, &number, 8);
  }
  bool Seal(uint64_t number, const uint8_t* aad, const std::string& plain, uint8_t* out) {
    uint8_t nonce[12];
    Nonce(number, nonce);
    int len = 0;
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_EncryptUpdate(ctx, nullptr, &len, aad, kHeaderLength) != 1 ||
        EVP_EncryptUpdate(ctx, out, &len, reinterpret_cast<const uint8_t*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx, out + len, &len) != 1)
      return false;
    return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, out + plain.size()) == 1;
  }
  bool Open(uint64_t number, const uint8_t* aad, const uint8_t* sealed, size_t length,
            uint8_t* out) {
    uint8_t nonce[12];
    Nonce(number, nonce);
    int len = 0;
    const int body = static_cast<int>(length - kTagSize);
    return EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) == 1 &&
           EVP_DecryptUpdate(ctx, nullptr, &len, aad, kHeaderLength) == 1 &&
           EVP_DecryptUpdate(ctx, out, &len, sealed, body) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize,
                               const_cast<uint8_t*>(sealed + body)) == 1 &&
           EVP_DecryptFinal_ex(ctx, out + len, &len) == 1;
  }
  EVP_CIPHER_CTX* ctx;
};

void BM_RawEvpSeal(benchmark::State& state) {
  RawGcm gcm(true);
  const std::string plain(static_cast<size_t>(state.range(0)), 'p');
  uint8_t aad[kHeaderLength] = {0x3C};
  std::vector<uint8_t> out(plain.size() + kTagSize);
  uint64_t number = kClientSendHopBase + 1;
  for (auto _ : state) {
    if (!gcm.Seal(number++, aad, plain, out.data())) {
      state.SkipWithError("EVP seal failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (kHeaderLength + out.size())));
}
BENCHMARK(BM_RawEvpSeal)->Arg(64)->Arg(1080)->Arg(1252);

void BM_RawEvpOpen(benchmark::State& state) {
  RawGcm sealer(true);
  RawGcm gcm(false);
  const std::string plain(static_cast<size_t>(state.range(0)), 'p');
  uint8_t aad[kHeaderLength] = {0x3C};
  std::vector<uint8_t> sealed(plain.size() + kTagSize), out(plain.size());
  if (!sealer.Seal(400001, aad, plain, sealed.data())) {
    state.SkipWithError("EVP seal failed");
    return;
  }
  for (auto _ : state) {
    if (!gcm.Open(400001, aad, sealed.data(), sealed.size(), out.data())) {
      state.SkipWithError("EVP open failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * (kHeaderLength + sealed.size())));
}
BENCHMARK(BM_RawEvpOpen)->Arg(64)->Arg(1080)->Arg(1252);

// Prints ns per packet of every run and the client/raw ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      ns_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    std::printf("\nclient/raw time per packet (1.0: as fast as raw EVP)\n");
    for (const char* size : {"64", "1080", "1252"}) {
      Ratio(std::string("seal ") + size + " B", std::string("BM_ClientSeal/") + size,
            std::string("BM_RawEvpSeal/") + size);
      Ratio(std::string("open ") + size + " B", std::string("BM_ClientOpen/") + size,
            std::string("BM_RawEvpOpen/") + size);
    }
  }

 private:
  void Ratio(const std::string& label, const std::string& ours, const std::string& raw) const {
    // With --benchmark_repetitions the medians are the figures to compare.
    auto find = [this](const std::string& name) {
      auto it = ns_.find(name + "_median");
      return it != ns_.end() ? it : ns_.find(name);
    };
    auto a = find(ours);
    auto b = find(raw);
    if (a == ns_.end() || b == ns_.end() || b->second <= 0) return;
    std::printf("  %-12s %8.1f ns / %8.1f ns = %.2f\n", label.c_str(), a->second, b->second,
                a->second / b->second);
  }
  std::map<std::string, double> ns_;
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
