/*
 * Follows the handshake settings along their path: set locally, written into a hello, read from a
 * peer's hello, then reported as negotiated. Values to send and values received are kept apart,
 * and for connection options the role passed in picks the side. Before negotiation the getters
 * report local defaults. Processing a hello changes later answers, so each table case builds a new
 * object.
 */
#include "quic/core/quic_config.h"

#include <gtest/gtest.h>

#include "crypto_test_util.h"
#include "log_capture.h"
#include "quic/core/crypto_framer.h"
#include "quic/core/crypto_protocol.h"

namespace net {
namespace {

using test::HexBytes;
using test::Serialized;

// The exact serialized hello of an untouched config. Changing a default, a value's width or the
// set of tags written changes these bytes, and then the text form checked next to them needs the
// same update.
const char kFreshChlo[] =
    "43 48 4C 4F 05 00 00 00 4D 53 50 43 04 00 00 00 49 43 53 4C 08 00 00 00"
    "53 43 4C 53 0C 00 00 00 43 46 43 57 10 00 00 00 53 46 43 57 14 00 00 00"
    "F4 01 00 00 58 02 00 00 01 00 00 00 00 40 00 00 00 40 00 00";

TEST(QuicConfigTest, FreshConfigWritesItsMaximumsAndWindows) {
  QuicConfig config;
  CryptoHandshakeMessage chlo;
  chlo.SetTag(kCHLO);
  config.ToHandshakeMessage(&chlo);
  EXPECT_EQ(HexBytes(kFreshChlo), Serialized(chlo));
  EXPECT_EQ(
      "CHLO<\n  MSPC: 500\n  ICSL: 600\n  SCLS: 0x01000000\n  CFCW: 16384\n  SFCW: 16384\n>",
      chlo.DebugString());

  // Until negotiated each side reads its own defaults.
  EXPECT_FALSE(config.negotiated());
  EXPECT_EQ(500u, config.MaxStreamsPerConnection());
  EXPECT_EQ(QuicTime::Delta::FromSeconds(30), config.IdleConnectionStateLifetime());
  EXPECT_FALSE(config.SilentClose());
  EXPECT_EQ(QuicTime::Delta::FromSeconds(10), config.max_time_before_crypto_handshake());
  EXPECT_EQ(QuicTime::Delta::FromSeconds(5), config.max_idle_time_before_crypto_handshake());
  EXPECT_EQ(10u, config.max_undecryptable_packets());

  // Setting send options is what brings COPT into the hello.
  config.SetConnectionOptionsToSend({MakeQuicTag('A', 'F', 'C', 'W')});
  config.SetInitialRoundTripTimeUsToSend(100000);
  // A second message is used so that tags from the first hello cannot satisfy the checks below.
  CryptoHandshakeMessage with_options;
  config.ToHandshakeMessage(&with_options);
  QuicTagVector sent;
  EXPECT_EQ(QUIC_NO_ERROR, with_options.GetTaglist(kCOPT, &sent));
  EXPECT_EQ((QuicTagVector{MakeQuicTag('A', 'F', 'C', 'W')}), sent);
  uint32_t rtt = 0;
  EXPECT_EQ(QUIC_NO_ERROR, with_options.GetUint32(kIRTT, &rtt));
  EXPECT_EQ(100000u, rtt);
  // A client looks in the options it will send, a server in those it received. This config has
  // received none, so the same tag gives true for one role and false for the other.
  EXPECT_TRUE(config.HasClientSentConnectionOption(MakeQuicTag('A', 'F', 'C', 'W'), IS_CLIENT));
  EXPECT_FALSE(config.HasClientSentConnectionOption(MakeQuicTag('A', 'F', 'C', 'W'), IS_SERVER));
}

TEST(QuicConfigTest, WindowFloorAndAbsentValues) {
  test::ScopedLogCapture logs;
  QuicConfig config;
  // Windows below 16384 are raised to it and logged, not rejected. 1000 is far below and 16383 is
  // one short, and both end as 16384; 65536 further down is above the floor and is kept.
  config.SetInitialStreamFlowControlWindowToSend(1000);
  config.SetInitialSessionFlowControlWindowToSend(16383);
  EXPECT_EQ(16384u, config.GetInitialStreamFlowControlWindowToSend());
  EXPECT_EQ(16384u, config.GetInitialSessionFlowControlWindowToSend());
  EXPECT_TRUE(logs.Contains(
      "Initial stream flow control receive window (1000) cannot be set lower than default "
      "(16384)."));
  EXPECT_TRUE(logs.Contains("Initial session flow control receive window (16383)"));
  config.SetInitialStreamFlowControlWindowToSend(65536);
  EXPECT_EQ(65536u, config.GetInitialStreamFlowControlWindowToSend());

  // Reading a value that never arrived gives 0 and a log line. A caller that must tell 0 from
  // absent has to ask the matching Has method first.
  EXPECT_EQ(0u, config.ReceivedInitialStreamFlowControlWindowBytes());
  EXPECT_TRUE(logs.Contains("No receive value to get for tag:SFCW"));
  EXPECT_EQ(0u, config.GetInitialRoundTripTimeUsToSend());
  EXPECT_TRUE(logs.Contains("No send value to get for tag:IRTT"));
  EXPECT_TRUE(config.SendConnectionOptions().empty());
  EXPECT_TRUE(logs.Contains("No send values to get for tag:COPT"));
}

TEST(QuicConfigTest, ReceivedConnectionOptionsAreSeededOnce) {
  QuicConfig config;
  const QuicTag afcw = MakeQuicTag('A', 'F', 'C', 'W');
  EXPECT_TRUE(config.SetInitialReceivedConnectionOptions({afcw}));
  // The second seeding is refused and the first list stays, so the received options still hold
  // just the first tag.
  EXPECT_FALSE(config.SetInitialReceivedConnectionOptions({kCHLO}));
  EXPECT_EQ((QuicTagVector{afcw}), config.ReceivedConnectionOptions());
  // The mirror of the send case: seeded options count as received, so the server role sees them
  // and the client role does not.
  EXPECT_TRUE(config.HasClientSentConnectionOption(afcw, IS_SERVER));
  EXPECT_FALSE(config.HasClientSentConnectionOption(afcw, IS_CLIENT));
}

TEST(QuicConfigTest, ProcessPeerHello) {
  struct Case {
    const char* name;
    // This names the side that sent the hello. A client's offer may exceed the local maximum and
    // is cut down, but a server's value is an answer and must stay within it, so 1000 against 500
    // fails.
    HelloType hello_type;
    bool with_icsl;
    uint32_t mspc;
    QuicErrorCode expected;
    const char* details;
  } cases[] = {
      {"server above max", SERVER, true, 1000, QUIC_INVALID_NEGOTIATED_VALUE,
       "Invalid value received for MSPC"},
      {"client above max", CLIENT, true, 1000, QUIC_NO_ERROR, ""},
      {"missing ICSL", CLIENT, false, 100, QUIC_CRYPTO_MESSAGE_PARAMETER_NOT_FOUND,
       "Missing ICSL"},
  };
  for (const Case& c : cases) {
    CryptoHandshakeMessage hello;
    if (c.with_icsl) hello.SetValue(kICSL, uint32_t{60});
    hello.SetValue(kMSPC, c.mspc);
    hello.SetValue(kSFCW, uint32_t{32768});
    QuicConfig config;
    std::string details;
    EXPECT_EQ(c.expected, config.ProcessPeerHello(hello, c.hello_type, &details)) << c.name;
    EXPECT_EQ(c.details, details) << c.name;
    if (c.expected == QUIC_NO_ERROR) {
      EXPECT_TRUE(config.negotiated());
      // The lower value wins on both settings: 1000 offered against the local 500 gives 500
      // streams, and 60 offered against the local 600 gives 60 seconds.
      EXPECT_EQ(500u, config.MaxStreamsPerConnection());
      EXPECT_EQ(QuicTime::Delta::FromSeconds(60), config.IdleConnectionStateLifetime());
      EXPECT_FALSE(config.SilentClose());  // optional and absent: the default
      EXPECT_EQ(32768u, config.ReceivedInitialStreamFlowControlWindowBytes());
      EXPECT_FALSE(config.HasReceivedSocketReceiveBuffer());
    }
  }

  CryptoHandshakeMessage bad;
  // A two-byte value where four are expected is reported as bad, which is a different error from a
  // missing tag. The hello also lacks MSPC, yet the error names ICSL, so ICSL is reported first.
  bad.SetValue(kICSL, uint16_t{60});
  QuicConfig config;
  std::string details;
  EXPECT_EQ(QUIC_INVALID_CRYPTO_MESSAGE_PARAMETER, config.ProcessPeerHello(bad, CLIENT, &details));
  EXPECT_EQ("Bad ICSL", details);
}

TEST(QuicNegotiableTagTest, ServerNeedsOneKnownTagClientNeedsOverlap) {
  const QuicTag a = MakeQuicTag('A', 'A', 'A', 'A');
  const QuicTag b = MakeQuicTag('B', 'B', 'B', 'B');
  const QuicTag c = MakeQuicTag('C', 'C', 'C', 'C');
  const QuicTag tag = MakeQuicTag('T', 'E', 'S', 'T');
  struct Case {
    HelloType hello_type;
    QuicTagVector peer;
    QuicErrorCode expected;
    QuicTag negotiated;
    const char* details;
  } cases[] = {
      {SERVER, {b}, QUIC_NO_ERROR, b, ""},
      {SERVER, {a, b}, QUIC_INVALID_NEGOTIATED_VALUE, 0, "Invalid TEST"},
      {SERVER, {c}, QUIC_INVALID_NEGOTIATED_VALUE, 0, "Invalid TEST"},
      {CLIENT, {c, b, a}, QUIC_NO_ERROR, a, ""},  // first of ours that they offer
      {CLIENT, {c}, QUIC_CRYPTO_MESSAGE_PARAMETER_NO_OVERLAP, 0, "Unsupported TEST"},
  };
  for (const Case& k : cases) {
    QuicNegotiableTag value(tag, PRESENCE_REQUIRED);
    // The list holds the acceptable tags in order of preference, and the last argument is the
    // default used when an optional tag is absent.
    value.set({a, b}, b);
    CryptoHandshakeMessage hello;
    hello.SetVector(tag, k.peer);
    std::string details;
    // A server must answer with exactly one acceptable tag, so {a, b} fails although both are
    // known. A client sends a list, and the local order decides: {c, b, a} gives a, not b.
    EXPECT_EQ(k.expected, value.ProcessPeerHello(hello, k.hello_type, &details));
    EXPECT_EQ(k.details, details);
    if (k.expected == QUIC_NO_ERROR) {
      EXPECT_EQ(k.negotiated, value.GetTag());
    }
  }

  QuicNegotiableTag optional(tag, PRESENCE_OPTIONAL);
  optional.set({a, b}, b);
  CryptoHandshakeMessage unnegotiated;
  optional.ToHandshakeMessage(&unnegotiated);
  QuicTagVector written;
  EXPECT_EQ(QUIC_NO_ERROR, unnegotiated.GetTaglist(tag, &written));
  EXPECT_EQ((QuicTagVector{a, b}), written);
  std::string details;
  // An empty hello is no error for an optional tag. It settles on the default b, and the value
  // counts as negotiated from then on.
  EXPECT_EQ(QUIC_NO_ERROR, optional.ProcessPeerHello(CryptoHandshakeMessage(), SERVER, &details));
  EXPECT_EQ(b, optional.GetTag());
  CryptoHandshakeMessage negotiated;
  optional.ToHandshakeMessage(&negotiated);
  uint32_t one = 0;
  // Before negotiation the whole list is written, afterwards just the chosen tag. One tag is four
  // bytes, which is why it can be read back as a uint32.
  EXPECT_EQ(QUIC_NO_ERROR, negotiated.GetUint32(tag, &one));
  EXPECT_EQ(b, one);
}

}  // namespace
}  // namespace net
