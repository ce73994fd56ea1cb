// The framer with AES-128-GCM: the associated data it hands the cipher is the
// header, and the nonce carries the packet number, as an independent
// implementation (python3-cryptography) confirms.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "quic/core/quic_framer.h"
#include "quic/core/quic_framer_test_util.h"
#include "quic/crypto/crypto_tags.h"
#include "quic/crypto/quic_decrypter.h"
#include "quic/crypto/quic_encrypter.h"

namespace net {
namespace test {
namespace {

// Seals one stream packet with a framer under AES-128-GCM and opens the result in two independent
// ways. A Python script run as a child process gets the key, prefix, packet number, header and
// sealed bytes in hex, and must print the framer's own plaintext, or FAIL when the packet number
// is one higher. Fresh receiving framers with the same key and prefix then take the packet intact
// and with single bits flipped, and deliver frames for the intact copy alone.
const std::string kKey = HexToBytes("000102030405060708090A0B0C0D0E0F");
const std::string kPrefix = HexToBytes("CAFEF00D");

QuicTime CreationTime() { return QuicTime::Zero().Add(QuicTime::Delta::FromSeconds(100)); }

// Drops the spaces that BytesToHex puts between bytes, since the shell would split a spaced string
// into several arguments.
std::string Hex(std::string_view bytes) {
  std::string hex = BytesToHex(bytes);
  hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
  return hex;
}

// The oracle's answer: the plaintext in hex, or "FAIL".
std::string OracleOpen(QuicPacketNumber packet_number, std::string_view aad,
                       std::string_view sealed) {
  const std::string command = std::string("python3 ") + OXA_FRAMER_ORACLE + " open " + Hex(kKey) +
                              " " + Hex(kPrefix) + " " + std::to_string(packet_number) + " " +
                              Hex(aad) + " " + Hex(sealed);
  FILE* pipe = popen(command.c_str(), "r");
  // This text is neither hex nor FAIL, so a pipe that cannot be opened fails both the positive and
  // the negative check.
  if (pipe == nullptr) return "no oracle";
  std::string out;
  char chunk[512];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) out.append(chunk, n);
  pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Takes the cipher over, keys it and hands it back. EXPECT is used because gtest's ASSERT macros
// only work in functions returning void.
template <typename Cipher>
std::unique_ptr<Cipher> Keyed(std::unique_ptr<Cipher> cipher) {
  EXPECT_TRUE(cipher->SetKey(kKey));
  EXPECT_TRUE(cipher->SetNoncePrefix(kPrefix));
  return cipher;
}

TEST(FramerAesGcmTest, PacketsOpenWithAnIndependentAesGcmAndRejectAChangedHeader) {
  QuicFramer sender(QuicSupportedVersions(), CreationTime(), IS_SERVER);
  sender.SetEncrypter(ENCRYPTION_FORWARD_SECURE, Keyed(QuicEncrypter::Create(kAESG)));
  QuicStreamFrame stream(3, true, 77, "hello, gateway");
  const QuicPacketHeader header = MakeHeader(0x1234, PACKET_2BYTE_PACKET_NUMBER);
  char plain_buffer[kMaxPacketSize];
  SentPacketInfo* info = nullptr;
  std::unique_ptr<QuicPacket> packet(sender.BuildDataPacket(
      header, {QuicFrame(&stream)}, plain_buffer, sizeof(plain_buffer), &info));
  delete info;
  ASSERT_NE(nullptr, packet);
  char buffer[kMaxPacketSize];
  std::unique_ptr<QuicEncryptedPacket> encrypted(sender.EncryptPayload(
      ENCRYPTION_FORWARD_SECURE, header.packet_number, *packet, buffer, sizeof(buffer)));
  ASSERT_NE(nullptr, encrypted);
  const std::string bytes(encrypted->data(), encrypted->length());
  const size_t header_length = packet->AssociatedData().size();
  // GCM ciphertext is as long as its plaintext, so the 12 extra bytes are the shortened tag.
  ASSERT_EQ(packet->length() + 12, bytes.size());

  EXPECT_EQ(Hex(packet->Plaintext()),
            OracleOpen(header.packet_number, bytes.substr(0, header_length),
                       bytes.substr(header_length)));
  // Another packet number is another nonce.
  EXPECT_EQ("FAIL", OracleOpen(header.packet_number + 1, bytes.substr(0, header_length),
                               bytes.substr(header_length)));

  // The header is one flags byte, eight id bytes at offsets 1 to 8 and a two-byte number at 9 and
  // 10. Offset 3 thus hits the id, 9 the number, and 20 the sealed part.
  struct Case {
    const char* name;
    int flipped;  // -1: none
  } cases[] = {{"Intact", -1}, {"ConnectionId", 3}, {"PacketNumber", 9}, {"Ciphertext", 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuicFramer receiver(QuicSupportedVersions(), CreationTime(), IS_CLIENT);
    receiver.SetDecrypter(ENCRYPTION_FORWARD_SECURE, Keyed(QuicDecrypter::Create(kAESG)));
    RecordingFramerVisitor visitor;
    receiver.set_visitor(&visitor);
    std::string changed = bytes;
    if (c.flipped >= 0) changed[c.flipped] ^= 0x01;
    const bool result = ProcessBytes(&receiver, changed);
    if (c.flipped < 0) {
      EXPECT_TRUE(result);
      EXPECT_EQ(std::vector<std::string>{DescribeStreamFrame(stream)}, visitor.frames);
      // The extra parentheses keep the commas inside the braces from splitting the macro's
      // arguments.
      EXPECT_EQ((std::vector<std::pair<EncryptionLevel, bool>>{{ENCRYPTION_FORWARD_SECURE, false}}),
                visitor.decryptions);
    } else {
      EXPECT_FALSE(result);
      EXPECT_EQ(QUIC_DECRYPTION_FAILURE, receiver.error());
      EXPECT_TRUE(visitor.frames.empty());
    }
  }
}

}  // namespace
}  // namespace test
}  // namespace net
