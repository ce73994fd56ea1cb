// Peer bytes through the packet decrypters (null, AES-128-GCM, SM4 with
// HMAC-SM3) under fixed keys. Input layout:
//
//   byte 0      cipher (mod 3: NULN, AESG, SM4G)
//   byte 1      length of the associated data (capped at what follows)
//   bytes 2-9   packet number, little-endian
//   then        associated data, then the sealed packet
//
// Checked: the output buffer, exactly as long as the largest plaintext, is
// never overrun; an opened packet seals again to the same bytes; one byte
// less of room is refused; and a failed packet leaves the decrypter able to
// open a good one.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/logging.h"
#include "quic/crypto/crypto_tags.h"
#include "quic/crypto/quic_decrypter.h"
#include "quic/crypto/quic_encrypter.h"

namespace net {
namespace {

// Every cipher here adds 12 bytes: the null header or the AEAD tag.
constexpr size_t kOverhead = 12;
constexpr char kKey[] = "fuzz-fixed-key16";  // 16 bytes
constexpr char kNoncePrefix[] = "npfx";      // 4 bytes
constexpr uint64_t kGoodPacketNumber = 0x0102030405;
constexpr char kGoodAd[] = "good-header";
constexpr char kGoodPlaintext[] = "a packet the peer really sent";

struct Cipher {
  QuicTag tag;
  std::unique_ptr<QuicEncrypter> encrypter;
  std::unique_ptr<QuicDecrypter> decrypter;
  std::string good_packet;
};

void Key(QuicTag tag, QuicEncrypter* encrypter, QuicDecrypter* decrypter) {
  const std::string_view key = tag == kNULN ? std::string_view() : std::string_view(kKey, 16);
  const std::string_view prefix =
      tag == kNULN ? std::string_view() : std::string_view(kNoncePrefix, 4);
  if (!encrypter->SetKey(key) || !encrypter->SetNoncePrefix(prefix) ||
      !decrypter->SetKey(key) || !decrypter->SetNoncePrefix(prefix)) {
    std::abort();
  }
}

std::string Seal(QuicEncrypter* encrypter, uint64_t packet_number, std::string_view ad,
                 std::string_view plaintext) {
  std::string out(encrypter->GetCiphertextSize(plaintext.size()), '\0');
  size_t length = 0;
  if (!encrypter->EncryptPacket(packet_number, ad, plaintext, out.data(), &length, out.size()) ||
      length != out.size()) {
    std::abort();
  }
  return out;
}

std::vector<Cipher>& Ciphers() {
  static std::vector<Cipher>* ciphers = [] {
    auto* list = new std::vector<Cipher>;
    for (QuicTag tag : {kNULN, kAESG, kSM4G}) {
      Cipher c{tag, QuicEncrypter::Create(tag), QuicDecrypter::Create(tag), {}};
      if (!c.encrypter || !c.decrypter) std::abort();
      Key(tag, c.encrypter.get(), c.decrypter.get());
      c.good_packet = Seal(c.encrypter.get(), kGoodPacketNumber, kGoodAd, kGoodPlaintext);
      list->push_back(std::move(c));
    }
    return list;
  }();
  return *ciphers;
}

}  // namespace
}  // namespace net

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Refusals are logged at error level; keep the run quiet and fast.
  static const bool quiet = (base::SetMinLogLevel(base::LOG_FATAL), true);
  (void)quiet;
  if (size < 10) return 0;

  net::Cipher& cipher = net::Ciphers()[data[0] % 3];
  uint64_t packet_number = 0;
  for (int i = 9; i >= 2; --i) packet_number = packet_number << 8 | data[i];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 10, size - 10);
  const size_t ad_length = std::min<size_t>(data[1], rest.size());
  const std::string_view ad = rest.substr(0, ad_length);
  const std::string_view sealed = rest.substr(ad_length);

  // Exactly the room the largest plaintext needs, on the heap so that the
  // address sanitizer sees one byte too many.
  const size_t room = sealed.size() >= net::kOverhead ? sealed.size() - net::kOverhead : 0;
  std::vector<char> output(room);
  size_t length = 0;
  if (cipher.decrypter->DecryptPacket(packet_number, ad, sealed, output.data(), &length, room)) {
    if (length != room) std::abort();
    const std::string_view plaintext(output.data(), length);
    if (net::Seal(cipher.encrypter.get(), packet_number, ad, plaintext) != sealed) std::abort();
    if (room > 0) {
      std::vector<char> short_output(room - 1);
      if (cipher.decrypter->DecryptPacket(packet_number, ad, sealed, short_output.data(), &length,
                                          short_output.size())) {
        std::abort();
      }
    }
  }

  // Whatever came before, a good packet still opens.
  const std::string_view good(cipher.good_packet);
  char good_output[sizeof(net::kGoodPlaintext)];
  if (!cipher.decrypter->DecryptPacket(net::kGoodPacketNumber, net::kGoodAd, good, good_output,
                                       &length, sizeof(good_output)) ||
      std::string_view(good_output, length) != net::kGoodPlaintext) {
    std::abort();
  }
  return 0;
}
