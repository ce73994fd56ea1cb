/*
 * Pins the wire layout of packet fields in both directions. The writer fills a fixed buffer whose
 * bytes are compared, and the reader walks a string and its values are compared. They fail
 * differently: a failed read uses up the reader, while a refused write still allows a smaller one.
 * The float tests check rounding and clamping, and the address tests encode or decode a whole
 * endpoint at once.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "quic/core/quic_data_reader.h"
#include "quic/core/quic_data_writer.h"
#include "quic/core/quic_socket_address_coder.h"
#include "quic/core/quic_ufloat16.h"

namespace net {
namespace {

// Built from a range and not from a C string, so zero bytes inside the data are kept.
std::string Bytes(std::initializer_list<uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(QuicDataReaderTest, FailedReadSpendsTheReader) {
  const std::string data = Bytes({0x01, 0x02, 0x03});
  QuicDataReader reader(data.data(), data.size());
  uint32_t value32 = 0;
  // Four bytes are wanted and three are there. The failure moves the reader to the end, so the
  // one-byte read below fails too, although it would have fitted at the start.
  EXPECT_FALSE(reader.ReadUInt32(&value32));
  EXPECT_TRUE(reader.IsDoneReading());
  uint8_t byte = 0;
  EXPECT_FALSE(reader.ReadBytes(&byte, 1));

  // The prefix promises 5 bytes but 2 follow. Those 2 are not handed out, and the reader ends up
  // empty.
  const std::string prefixed = Bytes({0x05, 0x00, 0x41, 0x42});
  QuicDataReader short_piece(prefixed.data(), prefixed.size());
  std::string_view piece;
  EXPECT_FALSE(short_piece.ReadStringPiece16(&piece));
  EXPECT_EQ(0u, short_piece.BytesRemaining());
}

TEST(QuicDataReaderTest, LittleEndianFields) {
  // The fields take 2, 4, 8, 2 + 2 and 2 bytes in reading order, which leaves "z" as the last of
  // 21. The reads below must keep this order.
  const std::string data = Bytes({0x34, 0x12, 0x78, 0x56, 0x34, 0x12, 0x08, 0x07, 0x06, 0x05,
                                  0x04, 0x03, 0x02, 0x01, 0x02, 0x00, 'h', 'i', 0xFF, 0xFF, 'z'});
  QuicDataReader reader(data.data(), data.size());
  uint16_t v16;
  uint32_t v32;
  uint64_t v64, f16;
  std::string_view piece;
  ASSERT_TRUE(reader.ReadUInt16(&v16));
  ASSERT_TRUE(reader.ReadUInt32(&v32));
  ASSERT_TRUE(reader.ReadUInt64(&v64));
  ASSERT_TRUE(reader.ReadStringPiece16(&piece));
  ASSERT_TRUE(reader.ReadUFloat16(&f16));
  EXPECT_EQ(0x1234, v16);
  EXPECT_EQ(0x12345678u, v32);
  EXPECT_EQ(0x0102030405060708u, v64);
  EXPECT_EQ("hi", piece);
  EXPECT_EQ(kUFloat16MaxValue, f16);
  // Peeking does not move the reader: one byte still remains afterwards, and the next call returns
  // the same "z".
  EXPECT_EQ("z", reader.PeekRemainingPayload());
  EXPECT_EQ(1u, reader.BytesRemaining());
  EXPECT_EQ("z", reader.ReadRemainingPayload());
  EXPECT_TRUE(reader.IsDoneReading());
  EXPECT_EQ("", reader.ReadRemainingPayload());
}

TEST(QuicDataWriterTest, LittleEndianFieldsAndUInt48) {
  char buffer[32];
  QuicDataWriter writer(sizeof(buffer), buffer);
  // The low six bytes of the value are written, so the two zero bytes at its top do not appear in
  // the output.
  ASSERT_TRUE(writer.WriteUInt48(0x0000112233445566));
  ASSERT_TRUE(writer.WriteUInt16(0xBEEF));
  ASSERT_TRUE(writer.WriteUInt32(0x01020304));
  ASSERT_TRUE(writer.WriteUInt64(0x1122334455667788));
  ASSERT_TRUE(writer.WriteStringPiece16("ab"));
  ASSERT_TRUE(writer.WriteRepeatedByte('-', 3));
  EXPECT_EQ(Bytes({0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0xEF, 0xBE, 0x04, 0x03, 0x02, 0x01, 0x88,
                   0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x02, 0x00, 'a', 'b', '-', '-', '-'}),
            std::string(buffer, writer.length()));
}

TEST(QuicDataWriterTest, WritesThatDoNotFitWriteNothing) {
  char buffer[12];
  // A known fill makes it visible whether a refused write touched the buffer.
  std::memset(buffer, 0x77, sizeof(buffer));
  QuicDataWriter writer(sizeof(buffer), buffer);
  ASSERT_TRUE(writer.WriteUInt16(1));
  // Two of 12 bytes are used, so 11 more do not fit in the 10 left. Nothing is written, and the
  // 8-byte value after it still fits and brings the length to 10.
  EXPECT_FALSE(writer.WriteRepeatedByte(0, 11));
  EXPECT_TRUE(writer.WriteUInt64(1));
  EXPECT_FALSE(writer.WriteUInt64(1));
  EXPECT_EQ(10u, writer.length());
  EXPECT_FALSE(writer.WriteUInt32(5));
  EXPECT_EQ(10u, writer.length());
  EXPECT_EQ(0x77, buffer[10]);
  EXPECT_TRUE(writer.WriteUInt8(9));  // still usable for smaller items

  // One more than a 16-bit length can hold. The buffer has room for it, so the refusal comes from
  // the prefix. With 65535 bytes the write succeeds and takes 2 + 65535 = 65537.
  const std::string big(65536, 'x');
  std::string large(70000, '\0');
  QuicDataWriter roomy(large.size(), large.data());
  EXPECT_FALSE(roomy.WriteStringPiece16(big));
  EXPECT_EQ(0u, roomy.length());
  EXPECT_TRUE(roomy.WriteStringPiece16(std::string_view(big).substr(0, 65535)));
  EXPECT_EQ(65537u, roomy.length());

  // The length is written even when the bytes then do not fit.
  char tiny[4];
  QuicDataWriter partial(sizeof(tiny), tiny);
  EXPECT_FALSE(partial.WriteStringPiece16("abc"));
  EXPECT_EQ(2u, partial.length());
}

TEST(QuicDataWriterTest, PaddingFillsTheRest) {
  char buffer[14];
  std::memset(buffer, 0x55, sizeof(buffer));
  QuicDataWriter writer(sizeof(buffer), buffer);
  writer.WriteUInt32(0xFFFFFFFF);
  writer.WritePadding();
  EXPECT_EQ(14u, writer.length());
  EXPECT_EQ(std::string(10, '\0'), std::string(buffer + 4, 10));
  EXPECT_FALSE(writer.WriteUInt8(1));
}

TEST(UFloat16Test, EncodeAndDecodeTables) {
  struct Case {
    uint64_t value;
    // Up to 4095 the code equals the value. From 4096 codes step by 2 and round down: 4097 becomes
    // 0x1000, and 8191 becomes 0x17FF, which decodes to 4096 + 2 * 0x7FF = 8190. Values above the
    // maximum clamp to 0xFFFF.
    uint16_t encoded;
  } encode_cases[] = {
      {0, 0},           {4095, 0x0FFF},   {4096, 0x1000},
      {4097, 0x1000},   {8191, 0x17FF},   {8192, 0x1800},
      {kUFloat16MaxValue - 1, 0xFFFE},    {kUFloat16MaxValue, 0xFFFF},
      {UINT64_MAX, 0xFFFF},
  };
  for (const Case& c : encode_cases) EXPECT_EQ(c.encoded, UFloat16Encode(c.value)) << c.value;

  struct DecodeCase {
    uint16_t encoded;
    uint64_t value;
  } decode_cases[] = {
      {0x0FFF, 4095}, {0x1000, 4096}, {0x17FF, 8190}, {0x1800, 8192}, {0xFFFF, kUFloat16MaxValue},
  };
  for (const DecodeCase& c : decode_cases) EXPECT_EQ(c.value, UFloat16Decode(c.encoded));

  char buffer[2];
  QuicDataWriter writer(sizeof(buffer), buffer);
  ASSERT_TRUE(writer.WriteUFloat16(8192));
  EXPECT_EQ(Bytes({0x00, 0x18}), std::string(buffer, 2));
}

TEST(UFloat16Test, RoundTrips) {
  // The counter is wider than the code, because a uint16_t would wrap from 0xFFFF to 0 and the
  // loop would not end.
  for (uint32_t w = 0; w <= 0xFFFF; ++w) {
    ASSERT_EQ(w, UFloat16Encode(UFloat16Decode(static_cast<uint16_t>(w))));
  }
  // Decoding the encoding never exceeds the value, and the next code does.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 100000; ++i) {
    // The random shift spreads the values over all magnitudes. Without it nearly all would lie
    // above the maximum and test just the clamp.
    const uint64_t v = rng() >> (rng() % 64);
    const uint16_t w = UFloat16Encode(v);
    // The top code has no successor: w + 1 would wrap to 0 and break the upper bound check below.
    if (w == 0xFFFF) {
      ASSERT_GE(v, kUFloat16MaxValue);
      continue;
    }
    ASSERT_LE(UFloat16Decode(w), v);
    ASSERT_LT(v, UFloat16Decode(static_cast<uint16_t>(w + 1)));
  }
}

TEST(QuicSocketAddressCoderTest, GoldenIPv4AndIPv6) {
  // The address keeps network order but the port goes low byte first: 443 is 0x01BB, written as BB
  // 01.
  const std::string golden = Bytes({0x02, 0x00, 0xC0, 0xA8, 0x01, 0x02, 0xBB, 0x01});
  const IPEndPoint endpoint({192, 168, 1, 2}, 443);
  EXPECT_EQ(golden, QuicSocketAddressCoder(endpoint).Encode());

  QuicSocketAddressCoder decoder;
  ASSERT_TRUE(decoder.Decode(golden.data(), golden.size()));
  EXPECT_EQ(endpoint, decoder.address());
  EXPECT_EQ(443, decoder.port());

  IPAddressNumber v6(16, 0);
  v6[0] = 0x20;
  v6[15] = 0x01;
  const std::string encoded6 = QuicSocketAddressCoder(IPEndPoint(v6, 0x1234)).Encode();
  // Two bytes of family, 16 of address and 2 of port, so the port starts at offset 18.
  ASSERT_EQ(20u, encoded6.size());
  EXPECT_EQ(Bytes({0x0A, 0x00}), encoded6.substr(0, 2));  // 10 on the wire, whatever AF_INET6 is
  EXPECT_EQ(Bytes({0x34, 0x12}), encoded6.substr(18));
  ASSERT_TRUE(decoder.Decode(encoded6.data(), encoded6.size()));
  EXPECT_EQ(IPEndPoint(v6, 0x1234), decoder.address());

  EXPECT_EQ("", QuicSocketAddressCoder(IPEndPoint()).Encode());
}

TEST(QuicSocketAddressCoderTest, RefusesAnythingButOneExactEncoding) {
  const std::string golden = Bytes({0x02, 0x00, 0xC0, 0xA8, 0x01, 0x02, 0xBB, 0x01});
  const std::string refused[] = {
      golden + "x",
      golden.substr(0, 7),
      golden.substr(0, 1),
      "",
      Bytes({0x17, 0x00, 0xC0, 0xA8, 0x01, 0x02, 0xBB, 0x01}),  // family 23
      Bytes({0x0A, 0x00, 0xC0, 0xA8, 0x01, 0x02, 0xBB, 0x01}),  // IPv6 code, IPv4 length
  };
  // The decoder starts with a recognisable endpoint, so a refused input that changed part of it
  // would show.
  const IPEndPoint before({10, 0, 0, 1}, 7);
  for (const std::string& bytes : refused) {
    QuicSocketAddressCoder decoder(before);
    EXPECT_FALSE(decoder.Decode(bytes.data(), bytes.size())) << bytes.size();
    EXPECT_EQ(before, decoder.address());
  }
}

}  // namespace
}  // namespace net
