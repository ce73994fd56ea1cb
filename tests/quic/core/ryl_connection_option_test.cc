/*
 * Checks how connection options travel as text in a handshake message and come back, and how
 * version and feature reports use them. A setter stores a typed value in a numbered slot,
 * ToHandshakeMessage writes it under the slot's tag, and FromHandshakeMessage yields raw text
 * until a getter converts it. Log captures confirm the reads that fail without stopping the
 * process. The peer software versions live outside any test object, so a value saved by one test
 * is still there in the next.
 */
#include "quic/core/ryl_connection_option.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "base/ryl_version.h"
#include "crypto_test_util.h"
#include "log_capture.h"
#include "quic/core/crypto_framer.h"
#include "quic/core/quic_config.h"
#include "quic/core/ryl_quic_version.h"

namespace net {
namespace {

using test::HexBytes;
using test::Serialized;

// What a peer's message turns into on our side.
std::unique_ptr<RylConnectionOption> Received(const RylConnectionOption& sent) {
  CryptoHandshakeMessage message;
  message.SetTag(kCHLO);
  sent.ToHandshakeMessage(&message);
  // Going through bytes loses the sender's kinds, so the result holds raw text whichever setter
  // was used.
  const auto parsed = CryptoFramer::ParseMessage(Serialized(message));
  EXPECT_TRUE(parsed);
  return RylConnectionOption::FromHandshakeMessage(*parsed);
}

// Skips the wire step, so a test can feed a slot text that no numeric setter wrote, such as "
// +42xyz".
std::unique_ptr<RylConnectionOption> ReceivedText(int slot, const std::string& text) {
  CryptoHandshakeMessage message;
  message.SetStringPiece(RylConnectionOption::TagForType(slot), text);
  return RylConnectionOption::FromHandshakeMessage(message);
}

// The slot number is added to 0x00525355, whose low byte comes first: slot 34 (0x22) turns 0x55
// into 0x77, and slot 98 (0x62) into 0xB7. Reading the tag's memory as text relies on a
// little-endian machine.
TEST(RylConnectionOptionTest, SlotTagsOnTheWire) {
  EXPECT_EQ(HexBytes("55 53 52 00"), std::string("USR\0", 4));
  struct Case {
    int slot;
    const char* bytes;
  } cases[] = {{0, "55 53 52 00"}, {1, "56 53 52 00"}, {3, "58 53 52 00"}, {34, "77 53 52 00"},
               {98, "B7 53 52 00"}};
  for (const Case& c : cases) {
    const QuicTag tag = RylConnectionOption::TagForType(c.slot);
    EXPECT_EQ(HexBytes(c.bytes), std::string(reinterpret_cast<const char*>(&tag), 4));
  }
}

// The expected bytes are the message tag, a count of 6, pairs of tag and end offset, then the
// values. The first entry ends at 2, so its value is 2D 31, the text "-1": 4294967295 travels as
// signed decimal. The next ends at 6, so its value is F4 01 00 00, or 500. Entries stand in
// ascending tag order, which puts the option first although it was added after the config.
TEST(RylConnectionOptionTest, GoldenConfigWithSlot3) {
  QuicConfig config;
  RylConnectionOption options;
  options.SetValue32(RYL_TAG_HOST_ID, 4294967295u);
  CryptoHandshakeMessage chlo;
  chlo.SetTag(kCHLO);
  config.ToHandshakeMessage(&chlo);
  options.ToHandshakeMessage(&chlo);
  const std::string wire = Serialized(chlo);
  EXPECT_EQ(HexBytes("43 48 4C 4F 06 00 00 00 58 53 52 00 02 00 00 00 4D 53 50 43 06 00 00 00"
                     "49 43 53 4C 0A 00 00 00 53 43 4C 53 0E 00 00 00 43 46 43 57 12 00 00 00"
                     "53 46 43 57 16 00 00 00 2D 31 F4 01 00 00 58 02 00 00 01 00 00 00 00 40"
                     "00 00 00 40 00 00"),
            wire);

  const auto parsed = CryptoFramer::ParseMessage(wire);
  ASSERT_TRUE(parsed);
  auto received = RylConnectionOption::FromHandshakeMessage(*parsed);
  int32_t kind = 0;
  ASSERT_TRUE(received->IsSetting(RYL_TAG_HOST_ID, &kind));
  EXPECT_EQ(RYL_OPTION_RAW, kind);
  EXPECT_EQ(4294967295u, received->GetValue32(RYL_TAG_HOST_ID));
  ASSERT_TRUE(received->IsSetting(RYL_TAG_HOST_ID, &kind));
  EXPECT_EQ(RYL_OPTION_VALUE_32, kind);  // the conversion sticks
  EXPECT_FALSE(received->IsSetting(RYL_TAG_UE_ID));
}

// The 32-bit getter parses signed decimal, stops at the first character that does not fit and
// clamps to the signed range before returning the bits as unsigned. Values above 0x7FFFFFFF
// therefore survive only in their negative form: "-1" gives 4294967295, but "4294967295" gives
// 0x7FFFFFFF.
TEST(RylConnectionOptionTest, ReceivedTextConversions) {
  struct Case {
    const char* text;
    uint32_t value32;
  } cases[] = {
      {"-1", 4294967295u},
      {"4294967295", 0x7FFFFFFF},    // saturates at 32 bits, not at Linux's 64-bit long
      {"-9999999999", 0x80000000},   // -0x80000000 as its unsigned pattern
      {"99999999999999999999999", 0x7FFFFFFF},
      {"  +42xyz", 42},
      {"abc", 0},
      {"", 0},
      {"10010", 10010},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value32, ReceivedText(RYL_TAG_ERR_TYPE, c.text)->GetValue32(RYL_TAG_ERR_TYPE))
        << c.text;
  }
  // The 64-bit getter parses unsigned, so the largest value arrives whole.
  EXPECT_EQ(18446744073709551615u,
            ReceivedText(RYL_TAG_CHLO_MAGIC, "18446744073709551615")->GetValue64(RYL_TAG_CHLO_MAGIC));
  EXPECT_EQ(12u, ReceivedText(RYL_TAG_CHLO_MAGIC, " 12 ")->GetValue64(RYL_TAG_CHLO_MAGIC));
  // A received value ends at its first NUL.
  EXPECT_EQ(7u, ReceivedText(RYL_TAG_UE_ID, std::string("7\0" "99", 4))->GetValue32(RYL_TAG_UE_ID));
}

TEST(RylConnectionOptionTest, TextCapacityAndKinds) {
  test::ScopedLogCapture logs;
  char buffer[256];
  // The fill makes a missing terminator or an unwanted write visible. 255 characters and the NUL
  // just fit in 256 bytes; one character more makes the read fail instead of being cut short.
  std::memset(buffer, 'Q', sizeof(buffer));
  RylConnectionOption options;
  options.SetString(RYL_TAG_AUTH_DATA, std::string(255, 'a'));
  EXPECT_TRUE(options.GetString(RYL_TAG_AUTH_DATA, buffer, sizeof(buffer)));
  EXPECT_EQ(std::string(255, 'a'), buffer);
  std::memset(buffer, 'Q', sizeof(buffer));
  options.SetString(RYL_TAG_AUTH_DATA, std::string(256, 'b'));
  EXPECT_FALSE(options.GetString(RYL_TAG_AUTH_DATA, buffer, sizeof(buffer)));
  EXPECT_EQ('Q', buffer[0]);

  auto received = ReceivedText(RYL_TAG_VERSION_INFO, "1.0:v2");
  ASSERT_TRUE(received->GetStringPiece(RYL_TAG_VERSION_INFO, buffer, sizeof(buffer)));
  EXPECT_STREQ("1.0:v2", buffer);
  int32_t kind = 0;
  received->IsSetting(RYL_TAG_VERSION_INFO, &kind);
  EXPECT_EQ(RYL_OPTION_RAW, kind);  // GetStringPiece does not convert
  // GetString turns the raw slot into a string slot, and GetStringPiece then refuses it. Code that
  // needs both must call GetStringPiece first.
  ASSERT_TRUE(received->GetString(RYL_TAG_VERSION_INFO, buffer, sizeof(buffer)));
  EXPECT_FALSE(received->GetStringPiece(RYL_TAG_VERSION_INFO, buffer, sizeof(buffer)));
  EXPECT_TRUE(logs.Contains("item_[tagType]->str_piece_"));

  // Reads a peer can provoke: wrong kind or empty slot log and give 0.
  options.SetValue64(RYL_TAG_CHLO_MAGIC, 5);
  // The slot holds 5 as a 64-bit value, yet the 32-bit read gives 0: it does not narrow the other
  // kind.
  EXPECT_EQ(0u, options.GetValue32(RYL_TAG_CHLO_MAGIC));
  EXPECT_TRUE(logs.Contains("item_[tagType] && item_[tagType]->value_32_"));
  EXPECT_EQ(0u, options.GetValue64(RYL_TAG_AUTH_DATA));
  EXPECT_TRUE(logs.Contains("item_[tagType] && item_[tagType]->value_64_"));
  EXPECT_FALSE(options.GetString(RYL_TAG_CHLO_MAGIC, buffer, sizeof(buffer)));
  EXPECT_TRUE(logs.Contains("item_[tagType] && item_[tagType]->str_"));

  // A REJ without a reason reads 0 and the process goes on.
  RylConnectionOption rej;
  EXPECT_EQ(0u, rej.GetValue32(RYL_TAG_ERR_TYPE));
  EXPECT_TRUE(logs.Contains("GetValue32 failed: item_[tagType] "));
}

TEST(RylConnectionOptionTest, HloTypeNameAndCopy) {
  RylConnectionOption options;
  EXPECT_EQ("Failed to get the HLO type name !", options.GetHloTypeName());
  options.SetValue32(RYL_CONNECTION_RESUME_REQ, L1_RESUME_TYPE_IP_SWITCH);
  EXPECT_EQ("RYL_CONNECTION_RESUME_REQ", options.GetHloTypeName());
  // The resume slot is still set, so this name is the one reported when both are present.
  options.SetValue32(RYL_CONNECTION_ACTIVE_REQ, 1);
  EXPECT_EQ("RYL_CONNECTION_ACTIVE_REQ", options.GetHloTypeName());

  test::ScopedLogCapture logs;
  auto received = ReceivedText(RYL_TAG_AUTH_NONCE, "abc");
  received->SetStringPiece(RYL_TAG_AUTH_DATA, std::string(256, 'x'));
  received->SetValue64(RYL_TAG_CHLO_MAGIC, 77);
  // Copying can change a slot: raw "abc" becomes a string slot, and the raw text of 256 characters
  // is left out with a log line. A copy may thus hold fewer options than its source.
  RylConnectionOption copy(*received);
  int32_t kind = 0;
  ASSERT_TRUE(copy.IsSetting(RYL_TAG_AUTH_NONCE, &kind));
  EXPECT_EQ(RYL_OPTION_STRING, kind);
  EXPECT_FALSE(copy.IsSetting(RYL_TAG_AUTH_DATA));
  EXPECT_EQ(77u, copy.GetValue64(RYL_TAG_CHLO_MAGIC));
  EXPECT_TRUE(logs.Contains("not copied"));
}

TEST(RylConnectionOptionTest, RandomSetsRoundTrip) {
  std::mt19937_64 rng(4242);
  for (int round = 0; round < 200; ++round) {
    RylConnectionOption sent;
    int32_t kinds[RYL_TAG_TYPE_MAX] = {0};
    uint64_t numbers[RYL_TAG_TYPE_MAX] = {0};
    std::string texts[RYL_TAG_TYPE_MAX];
    for (int slot = 0; slot < RYL_TAG_TYPE_MAX; ++slot) {
      // A remainder of 0 matches no case and leaves the slot empty, which kind 0 records.
      switch (rng() % 4) {
        case 1:
          kinds[slot] = RYL_OPTION_VALUE_32;
          numbers[slot] = static_cast<uint32_t>(rng());
          sent.SetValue32(slot, static_cast<uint32_t>(numbers[slot]));
          break;
        case 2:
          kinds[slot] = RYL_OPTION_VALUE_64;
          numbers[slot] = rng();
          sent.SetValue64(slot, numbers[slot]);
          break;
        case 3:
          kinds[slot] = RYL_OPTION_STRING;
          // Texts have 0 to 39 characters, from space (32) to tilde (126). They contain no NUL,
          // which would cut them on receipt, and they fit the 64-byte buffer below.
          for (size_t n = rng() % 40; n > 0; --n) texts[slot] += static_cast<char>(' ' + rng() % 95);
          sent.SetString(slot, texts[slot]);
          break;
      }
    }
    auto received = Received(sent);
    for (int slot = 0; slot < RYL_TAG_TYPE_MAX; ++slot) {
      ASSERT_EQ(kinds[slot] != 0, received->IsSetting(slot)) << slot;
      char buffer[64];
      // The received slots are raw, so the recorded kind has to pick the getter that matches the
      // setter.
      switch (kinds[slot]) {
        case RYL_OPTION_VALUE_32:
          ASSERT_EQ(numbers[slot], received->GetValue32(slot));
          break;
        case RYL_OPTION_VALUE_64:
          ASSERT_EQ(numbers[slot], received->GetValue64(slot));
          break;
        case RYL_OPTION_STRING:
          ASSERT_TRUE(received->GetString(slot, buffer, sizeof(buffer)));
          ASSERT_EQ(texts[slot], buffer);
          break;
      }
    }
  }
}

// A read of an empty slot logs and gives 0, because a peer can cause it; a slot number out of
// range stops the process. EXPECT_DEATH runs the call in a child process, so the test program goes
// on.
TEST(RylConnectionOptionDeathTest, SlotOutOfRangeIsAnInvariant) {
  RylConnectionOption options;
  EXPECT_DEATH(options.SetValue32(RYL_TAG_TYPE_MAX, 1),
               "Check failed: tagType < RYL_TAG_TYPE_MAX");
}

// Slot 32 carries the version text, 33 a count and 34 the first feature word in decimal. 327742 is
// 0x5003E: bits 1 to 5 add 62, bit 16 adds 65536 and bit 18 adds 262144.
TEST(CapbilityReporterTest, OwnReport) {
  test::ScopedLogCapture logs;
  CapbilityReporter reporter;
  reporter.AddFeatureBits(kOwnFeatureBits);
  RylConnectionOption options;
  reporter.ReportVersionToPeer(&options);
  reporter.ReportFeatureToPeer(&options);
  CryptoHandshakeMessage message;
  options.ToHandshakeMessage(&message);
  std::string_view value;
  ASSERT_TRUE(message.GetStringPiece(RylConnectionOption::TagForType(32), &value));
  EXPECT_EQ("1.2.7.788.b7da98e:v1.0.0:v1.0.0:v1.0.0", value);
  ASSERT_TRUE(message.GetStringPiece(RylConnectionOption::TagForType(33), &value));
  EXPECT_EQ("1", value);
  ASSERT_TRUE(message.GetStringPiece(RylConnectionOption::TagForType(34), &value));
  EXPECT_EQ("327742", value);
  EXPECT_TRUE(logs.Contains(
      "CapbilityReporter::LogReportedCapbility group 0 bit1 bit2 bit3 bit4 bit5 bit16 bit18"));
  EXPECT_STREQ("1.2.7.788.b7da98e", base::GetRylVersion());
}

// Version parts fill the groups from number 1, so of seven parts a to d land in groups 1 to 4 and
// the surplus is logged. One reporter takes the reports in turn, and the later checks depend on
// what the earlier reports left.
TEST(CapbilityReporterTest, PeerReports) {
  test::ScopedLogCapture logs;
  CapbilityReporter reporter;
  RylConnectionOption seven;
  seven.SetStringPiece(RYL_TAG_VERSION_INFO, "a:b:c:d:e:f:g");
  seven.SetStringPiece(RYL_TAG_FEATURE_COUNT, "40");
  seven.SetStringPiece(RYL_TAG_FEATURE_BASE, "327742");
  seven.SetStringPiece(RYL_TAG_FEATURE_BASE + 1, "1");
  reporter.UpdateVersionCapbilityInfor(&seven);
  EXPECT_EQ("", reporter.GetGroupString(0));
  EXPECT_EQ("a", reporter.GetGroupString(1));
  EXPECT_EQ("d", reporter.GetGroupString(4));
  EXPECT_EQ(0x5003Eu, reporter.feature());
  EXPECT_TRUE(logs.Contains("i < kInferfaceGroupMax"));
  int32_t kind = 0;
  seven.IsSetting(RYL_TAG_FEATURE_BASE + 1, &kind);
  EXPECT_EQ(RYL_OPTION_RAW, kind);  // only slot 34 is read

  RylConnectionOption three;
  three.SetStringPiece(RYL_TAG_VERSION_INFO, "x:y:z");
  reporter.UpdateVersionCapbilityInfor(&three);
  EXPECT_EQ("x", reporter.GetGroupString(1));
  EXPECT_EQ("z", reporter.GetGroupString(3));
  EXPECT_EQ("d", reporter.GetGroupString(4));  // unchanged
  EXPECT_EQ(0x5003Eu, reporter.feature());      // no count: features untouched

  RylConnectionOption too_long;
  // The version text is too long to read, so the groups keep their values, but the feature slots
  // are still processed.
  too_long.SetStringPiece(RYL_TAG_VERSION_INFO, std::string(300, 'v'));
  too_long.SetStringPiece(RYL_TAG_FEATURE_COUNT, "0");
  reporter.UpdateVersionCapbilityInfor(&too_long);
  EXPECT_TRUE(logs.Contains("get version infor error"));
  EXPECT_EQ("x", reporter.GetGroupString(1));
  EXPECT_EQ(0u, reporter.feature());  // a zero count clears the word
  reporter.UpdateVersionCapbilityInfor(nullptr);
}

TEST(PeerSoftwareVersionTest, TruncatesAndCopies) {
  // The flag selects one of two stores, returned as the second and third outputs. 200 characters
  // are cut to 127 and still end in a NUL, up to which the comparison reads.
  SavePeerSoftwareVersion(true, std::string(200, 'p'));
  SavePeerSoftwareVersion(false, "peer-two");
  char build[kSoftwareVersionSize], one[kSoftwareVersionSize], two[kSoftwareVersionSize];
  GetSoftwareVersions(build, one, two);
  EXPECT_STREQ("1.2.7.788.b7da98e", build);
  EXPECT_EQ(std::string(127, 'p'), one);
  EXPECT_STREQ("peer-two", two);
}

TEST(PeerSoftwareVersionTest, ReaderSeesWholeTextsOnly) {
  const std::string a(120, 'a');
  const std::string b = std::string(60, 'b') + "-short";
  // One of the two accepted texts must be stored before the threads start. Otherwise the reader
  // could first see a value from an earlier test and count it as torn.
  SavePeerSoftwareVersion(false, a);
  constexpr int kRounds = 20000;
  std::atomic<bool> torn{false};
  std::thread writer([&] {
    for (int i = 0; i < kRounds; ++i) SavePeerSoftwareVersion(false, i % 2 ? a : b);
  });
  std::thread reader([&] {
    char build[kSoftwareVersionSize], one[kSoftwareVersionSize], two[kSoftwareVersionSize];
    for (int i = 0; i < kRounds; ++i) {
      GetSoftwareVersions(build, one, two);
      // The texts differ in letter and length (120 and 66), so a mixture matches neither. The flag
      // is checked only after both threads have joined.
      if (two != a && two != b) torn = true;
    }
  });
  writer.join();
  reader.join();
  EXPECT_FALSE(torn);
}

}  // namespace
}  // namespace net
