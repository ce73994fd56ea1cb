// The one Base64 codec of the tree against RFC 4648's vectors.
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

// Encodes and decodes known pairs, then probes padding and foreign characters, and finally
// round-trips all byte values.
TEST(Base64Test, Rfc4648Vectors) {
  const struct {
    const char* bytes;
    const char* text;
  } kVectors[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                  {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                  {"foobar", "Zm9vYmFy"}};
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.bytes);
    EXPECT_EQ(Base64Encode(v.bytes), v.text);
    // The preset text shows that decoding replaces the output, even when the result is empty.
    std::string decoded = "junk";
    ASSERT_TRUE(Base64Decode(v.text, &decoded));
    EXPECT_EQ(decoded, v.bytes);
  }
}

TEST(Base64Test, DecodingStopsAtFirstPadAndRejectsForeignCharacters) {
  std::string decoded;
  ASSERT_TRUE(Base64Decode("Zg==Zm9v", &decoded));
  EXPECT_EQ(decoded, "f");
  ASSERT_TRUE(Base64Decode("Zm9v=!!", &decoded));
  EXPECT_EQ(decoded, "foo");
  // A refused input must also clear the output, so no earlier or partial bytes remain.
  decoded = "junk";
  EXPECT_FALSE(Base64Decode("Zm9v!", &decoded));
  EXPECT_EQ(decoded, "");
  EXPECT_FALSE(Base64Decode("Zm 9v", &decoded));
  EXPECT_FALSE(Base64Decode("Zm9v-_", &decoded));  // URL alphabet is not ours
}

TEST(Base64Test, EveryByteValueRoundTrips) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // Lengths 256, 255 and 254 leave remainders 1, 0 and 2 modulo 3, covering two pads, none and
  // one.
  for (size_t length : {bytes.size(), bytes.size() - 1, bytes.size() - 2}) {
    const std::string input = bytes.substr(0, length);
    const std::string text = Base64Encode(input);
    EXPECT_EQ(text.size() % 4, 0u);
    std::string decoded;
    ASSERT_TRUE(Base64Decode(text, &decoded));
    EXPECT_EQ(decoded, input);
  }
}

}  // namespace
}  // namespace base
