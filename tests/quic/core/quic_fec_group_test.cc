/*
 * Exercises groups that rebuild one lost packet from the others. Payloads enter through Update and
 * the redundancy through UpdateFec, and both are XORed into one running parity. Once a single
 * packet of the protected range is missing, that parity is its payload, and Revive hands it out.
 * The helpers build the inputs and compute the XOR separately, so the expected values do not come
 * from the group itself.
 */
#include "quic/core/quic_fec_group.h"

#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "quic/core/log_capture.h"

namespace net {
namespace test {
namespace {

QuicPacketHeader Header(QuicPacketNumber packet_number) {
  QuicPacketHeader header;
  header.packet_number = packet_number;
  header.entropy_flag = true;
  return header;
}

QuicFecData Fec(QuicFecGroupNumber group, const std::string& redundancy) {
  QuicFecData fec;
  fec.fec_group = group;
  fec.redundancy = redundancy;
  return fec;
}

std::string Xor(std::string a, const std::string& b) {
  // The shorter first string grows with zeros, and a longer one keeps its tail, so the result has
  // the longer length.
  if (a.size() < b.size()) a.resize(b.size(), '\0');
  for (size_t i = 0; i < b.size(); ++i) a[i] ^= b[i];
  return a;
}

TEST(QuicFecGroupTest, ParityIsTheXorOfZeroPaddedPayloads) {
  QuicFecGroup group;
  ASSERT_TRUE(group.Update(ENCRYPTION_FORWARD_SECURE, Header(1), "ab"));
  ASSERT_TRUE(group.Update(ENCRYPTION_INITIAL, Header(2), "abc"));
  // Equal letters cancel and the padded third byte leaves 'c'. The explicit length is needed
  // because the string begins with zero bytes.
  EXPECT_EQ(std::string("\0\0c", 3), std::string(group.payload_parity()));
  // The group reports the weaker level of its packets, whatever order they came in.
  EXPECT_EQ(ENCRYPTION_INITIAL, group.effective_encryption_level());
  EXPECT_EQ(2u, group.NumReceivedPackets());
}

TEST(QuicFecGroupTest, RevivesTheOneMissingPacketOfItsRange) {
  const std::string p10 = "first packet";
  const std::string p11 = "lost";  // shorter: it comes back zero-padded
  const std::string p12 = "third packet!";
  const std::string redundancy = Xor(Xor(p10, p11), p12);

  QuicFecGroup group;
  ASSERT_TRUE(group.Update(ENCRYPTION_NONE, Header(10), p10));
  // Until the FEC packet arrives the end of the range is unknown, so the count is the largest
  // possible value and revival stays off.
  EXPECT_EQ(std::numeric_limits<QuicPacketCount>::max(), group.NumMissingPackets());
  EXPECT_FALSE(group.CanRevive());
  // The range runs from the group number to the packet before the FEC packet, here 10 to 12.
  ASSERT_TRUE(group.UpdateFec(ENCRYPTION_NONE, 13, Fec(10, redundancy)));
  EXPECT_EQ(2u, group.NumMissingPackets());
  EXPECT_FALSE(group.CanRevive());  // only 10 of 10..12
  ASSERT_TRUE(group.Update(ENCRYPTION_NONE, Header(12), p12));
  EXPECT_TRUE(group.CanRevive());
  EXPECT_FALSE(group.IsFinished());

  char too_small[5];
  QuicPacketHeader header;
  // A buffer that is too small gives 0 and costs nothing: the group can still revive the packet
  // into a larger one.
  EXPECT_EQ(0u, group.Revive(&header, too_small, sizeof(too_small)));

  char buffer[kMaxPacketSize];
  // Set beforehand so that the check below proves Revive clears it.
  header.entropy_flag = true;
  const size_t length = group.Revive(&header, buffer, sizeof(buffer));
  ASSERT_EQ(p12.size(), length);
  std::string expected = p11;
  expected.resize(p12.size(), '\0');
  EXPECT_EQ(expected, std::string(buffer, length));
  EXPECT_EQ(11u, header.packet_number);
  EXPECT_FALSE(header.entropy_flag);
  EXPECT_TRUE(group.IsFinished());
  EXPECT_FALSE(group.CanRevive());
}

TEST(QuicFecGroupTest, RefusedCallsLeaveTheGroupAsItWas) {
  ScopedLogCapture log;
  QuicFecGroup group;
  ASSERT_TRUE(group.Update(ENCRYPTION_NONE, Header(10), "abc"));
  const std::string parity(group.payload_parity());

  // XORing the same packet number in twice would damage the parity, so a repeat is refused even
  // when its payload differs.
  EXPECT_FALSE(group.Update(ENCRYPTION_NONE, Header(10), "xyz"));  // duplicate
  EXPECT_FALSE(group.Update(ENCRYPTION_NONE, Header(11), std::string(kMaxPacketSize + 1, 'x')));
  EXPECT_TRUE(log.Contains("Illegal payload size: 1453"));
  EXPECT_FALSE(group.UpdateFec(ENCRYPTION_NONE, 11, Fec(10, std::string(kMaxPacketSize + 1, 'x'))));
  // The FEC packet must come after every packet it protects.
  EXPECT_FALSE(group.UpdateFec(ENCRYPTION_NONE, 10, Fec(10, "zz")));
  EXPECT_TRUE(log.Contains("FEC group does not cover received packet: 10"));
  // A range starting at 11 would leave out packet 10, which is already part of the parity.
  EXPECT_FALSE(group.UpdateFec(ENCRYPTION_NONE, 12, Fec(11, "zz")));
  EXPECT_EQ(parity, std::string(group.payload_parity()));
  EXPECT_EQ(1u, group.NumReceivedPackets());
  // Still 0, so the refused FEC packets left no range behind and a correct one can be accepted
  // next.
  EXPECT_EQ(0u, group.min_protected_packet());

  ASSERT_TRUE(group.UpdateFec(ENCRYPTION_NONE, 12, Fec(10, "zz")));
  EXPECT_FALSE(group.UpdateFec(ENCRYPTION_NONE, 12, Fec(10, "zz")));  // already has it
  EXPECT_FALSE(group.Update(ENCRYPTION_NONE, Header(12), "abc"));  // outside 10..11
  EXPECT_FALSE(group.Update(ENCRYPTION_NONE, Header(9), "abc"));
  EXPECT_EQ(1u, group.NumReceivedPackets());
}

TEST(QuicFecGroupTest, ProtectsPacketsBefore) {
  QuicFecGroup empty;
  EXPECT_FALSE(empty.ProtectsPacketsBefore(100));

  QuicFecGroup partial;
  ASSERT_TRUE(partial.Update(ENCRYPTION_NONE, Header(10), "a"));
  // Without the FEC packet the answer rests on what was received, here packet 10.
  EXPECT_TRUE(partial.ProtectsPacketsBefore(11));
  EXPECT_FALSE(partial.ProtectsPacketsBefore(10));

  QuicFecGroup whole;
  ASSERT_TRUE(whole.Update(ENCRYPTION_NONE, Header(10), "a"));
  ASSERT_TRUE(whole.UpdateFec(ENCRYPTION_NONE, 13, Fec(10, "b")));
  EXPECT_TRUE(whole.ProtectsPacketsBefore(13));
  // With the range known, its last packet decides. It ends at 12, so 13 gives true and 12 gives
  // false, although 10 was received.
  EXPECT_FALSE(whole.ProtectsPacketsBefore(12));
}

TEST(QuicFecGroupTest, XorBuffersMatchesBytewiseXorAtAnyAlignment) {
  char input[200];
  char output[200];
  for (size_t i = 0; i < sizeof(input); ++i) {
    input[i] = static_cast<char>(i * 7 + 3);
    output[i] = static_cast<char>(i * 13 + 1);
  }
  for (size_t offset : {0, 1, 3}) {
    // The sizes lie around multiples of 32, to cover block-wise work and its leftover bytes. With
    // the two 200-byte arrays and offset 3, a new size must not exceed 195, or the check behind
    // the range would read past the end.
    for (size_t size : {0, 1, 31, 32, 33, 64, 95, 150}) {
      std::string expected(output + offset + 1, size);
      for (size_t i = 0; i < size; ++i) expected[i] ^= input[offset + i];
      char copy[200];
      memcpy(copy, output, sizeof(copy));
      // Output starts one byte further than input, so the two are never aligned alike.
      QuicFecGroup::XorBuffers(input + offset, size, copy + offset + 1);
      EXPECT_EQ(expected, std::string(copy + offset + 1, size)) << offset << " " << size;
      // Nothing outside the range is touched.
      EXPECT_EQ(output[offset], copy[offset]);
      EXPECT_EQ(output[offset + 1 + size], copy[offset + 1 + size]);
    }
  }
}

}  // namespace
}  // namespace test
}  // namespace net
