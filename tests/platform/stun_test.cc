/*
 * Checks the STUN messages byte by byte, then whole client runs against a server process on
 * loopback. The message tests hand fixed buffers straight to the writer and the parser. The run
 * tests share a fixture: its Run prepares a request, fills result_ with a pattern and calls
 * StunRunTest, so a field the client leaves unset shows up in the checks. Where a test needs a
 * server, it starts one first, and the options passed to it choose the port mapping or the kind of
 * bad answer. The log level and time divisor are global, so the fixture's destructor puts them
 * back.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/logging.h"
#include "engine/log_capture.h"
#include "platform/stun_behavior_test.h"
#include "platform/stun_message.h"
#include "platform/stun_test_server_process.h"

namespace platform {
namespace {

// RFC 5769 section 2.2: the sample IPv4 response (SOFTWARE, XOR-MAPPED-
// ADDRESS 192.0.2.1:32853, MESSAGE-INTEGRITY, FINGERPRINT).
const std::vector<uint8_t> kRfc5769Response = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42, 0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
    0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae, 0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74,
    0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01,
    0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43, 0x00, 0x08, 0x00, 0x14, 0x2b, 0x91, 0xf5, 0x99,
    0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74, 0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b,
    0xe7, 0xd7, 0x80, 0x28, 0x00, 0x04, 0xc0, 0x7d, 0x4c, 0x96};
// The same 12 bytes follow the first 8 of the response above; the parser is given them as the id
// of the request being answered.
const StunTransactionId kRfc5769Id = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34,
                                      0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// A UDP socket bound to 127.0.0.1 on a kernel-picked port.
int BoundLoopbackSocket(uint16_t* port) {
  // Close-on-exec keeps the socket out of programs started later, which would otherwise hold the
  // port after the close here.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    // On failure *port is left untouched; on success the caller owns the descriptor and must close
    // it.
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

TEST(StunMessageTest, BindingRequestBytes) {
  // Twelve different values, so a byte that is swapped or misplaced shows up in the comparison.
  const StunTransactionId id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const StunBindingRequestBytes expected = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4,
                                            0x42, 1,    2,    3,    4,    5,    6,
                                            7,    8,    9,    10,   11,   12};
  EXPECT_EQ(WriteStunBindingRequest(id), expected);
}

TEST(StunMessageTest, Rfc5769SampleResponseAndItsFingerprint) {
  StunBindingAnswer answer;
  StunParseResult parsed =
      ParseStunBindingResponse(kRfc5769Response.data(), kRfc5769Response.size(), kRfc5769Id, &answer);
  // Fatal, because the checks below read answer, which means nothing after a drop.
  ASSERT_EQ(parsed.verdict, StunVerdict::kAccepted) << parsed.reason;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &answer.mapped.sin_addr, text, sizeof(text));
  EXPECT_STREQ(text, "192.0.2.1");
  EXPECT_EQ(ntohs(answer.mapped.sin_port), 32853);
  // Family 0 marks an answer that carried no other address.
  EXPECT_EQ(answer.other.sin_family, 0);

  // One byte of SOFTWARE changed: only the fingerprint can tell.
  std::vector<uint8_t> changed = kRfc5769Response;
  // Flips one bit of the text and leaves each length as it was, so the attributes still parse.
  changed[25] ^= 0x01;
  parsed = ParseStunBindingResponse(changed.data(), changed.size(), kRfc5769Id, &answer);
  EXPECT_EQ(parsed.verdict, StunVerdict::kDropped);
  EXPECT_STREQ(parsed.reason, "bad fingerprint");
}

TEST(StunMessageTest, MappedAddressOnlyStandsInWithoutXorMappedAddress) {
  // Header, MAPPED-ADDRESS 10.0.0.1:1000, then (second case) an IPv6
  // XOR-MAPPED-ADDRESS, which must not fall back to MAPPED-ADDRESS.
  const StunTransactionId id{};
  std::vector<uint8_t> message = {0x01, 0x01, 0x00, 0x0c, 0x21, 0x12, 0xa4, 0x42};
  // Appended byte by byte: GCC's array-bounds check misreads a range insert
  // into this vector under ThreadSanitizer's build.
  for (uint8_t b : id) message.push_back(b);
  // The attribute takes 12 bytes, 4 of header and 8 of value, which is the 0x0c in the message
  // header. The port bytes 0x03 0xe8 are 1000.
  for (uint8_t b : {0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x03, 0xe8, 10, 0, 0, 1}) message.push_back(b);
  StunBindingAnswer answer;
  StunParseResult parsed = ParseStunBindingResponse(message.data(), message.size(), id, &answer);
  ASSERT_EQ(parsed.verdict, StunVerdict::kAccepted) << parsed.reason;
  EXPECT_EQ(ntohs(answer.mapped.sin_port), 1000);

  std::vector<uint8_t> with_v6 = message;
  // The length field leaves out the 20-byte header. The added attribute has 4 bytes of header, 4
  // of family and port and 16 of address, so 12 + 24 = 36 and the whole message is 56 bytes.
  with_v6[3] = 0x0c + 24;
  for (uint8_t b : {0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0x00, 0x01}) with_v6.push_back(b);
  // Fills up the 16 address bytes; with fewer, the length would be wrong and the drop would have
  // another reason.
  with_v6.resize(with_v6.size() + 16, 0);
  parsed = ParseStunBindingResponse(with_v6.data(), with_v6.size(), id, &answer);
  EXPECT_EQ(parsed.verdict, StunVerdict::kDropped);
  EXPECT_STREQ(parsed.reason, "family 0x02 or unknown");
}

class StunRunFixture : public ::testing::Test {
 protected:
  StunRunFixture() {
    // The reasons for dropped answers are verbose messages, which log_ has to see for
    // StunMisbehaveTest to count them.
    base::SetMinLogLevel(-1);
    SetStunTimeDivisorForTesting(10);
  }
  ~StunRunFixture() override {
    SetStunTimeDivisorForTesting(1);
    base::SetMinLogLevel(0);
  }

  // Returns the code of StunRunTest and leaves the details in result_. A null local_address binds
  // to any address, and a local_port of 0 lets the kernel choose.
  int Run(const char* local_address, uint16_t local_port, const char* host, uint16_t port) {
    StunRequestRecord request;
    StunPrepareRequest(&request);
    request.server_host = host;
    request.server_port = port;
    request.local_address = local_address;
    request.local_port = local_port;
    // A non-zero pattern, so that an expected 0 passes only if the client wrote it.
    std::memset(&result_, 0xA5, sizeof(result_));
    return StunRunTest(&request, &result_);
  }

  // A new fixture is built for each test, so the counts cover that test's messages alone.
  oxa_test::LogCapture log_;
  StunResultRecord result_;
};

struct NatRow {
  // Null starts the server without the option, so it reports the port it really sees.
  const char* fake_mapping;
  int nat_type;
};
// GoogleTest calls this to print the parameter. Null needs its own text, as streaming a null char
// pointer is undefined.
void PrintTo(const NatRow& row, std::ostream* os) { *os << (row.fake_mapping ? row.fake_mapping : "none"); }

class StunMappingTest : public StunRunFixture, public ::testing::WithParamInterface<NatRow> {};

// The server shifts the mapped port as each NAT kind would; each mapping
// test must then land on its own type. Without a shift the loopback
// socket maps to itself: no NAT.
TEST_P(StunMappingTest, MappingTestsGiveTheType) {
  oxa_test::StunTestServerProcess server;
  std::vector<std::string> args;
  if (GetParam().fake_mapping) args = {"--fake-mapping", GetParam().fake_mapping};
  ASSERT_TRUE(server.Start(args));
  ASSERT_EQ(Run(nullptr, 0, "127.0.0.2", static_cast<uint16_t>(server.port())), kStunTestRan);
  EXPECT_EQ(result_.binding_success, 1);
  EXPECT_EQ(result_.behavior_success, 1);
  EXPECT_EQ(result_.nat_type, GetParam().nat_type);
  // Bound to any address, the local address is where the answer arrived.
  EXPECT_EQ(oxa_test::EndpointText(result_.local).rfind("127.0.0.1:", 0), 0u) << oxa_test::EndpointText(result_.local);
  EXPECT_EQ(result_.local_length, sizeof(sockaddr_in));
}

INSTANTIATE_TEST_SUITE_P(Kinds, StunMappingTest,
                         ::testing::Values(NatRow{nullptr, 1}, NatRow{"eim", 2},
                                           NatRow{"adm", 3}, NatRow{"apdm", 4}));

TEST_F(StunRunFixture, BoundToAGivenAddressAndPortReportsThem) {
  oxa_test::StunTestServerProcess server;
  ASSERT_TRUE(server.Start({}));
  // A free port: bind, read it back, release it.
  uint16_t port = 0;
  // The probe only finds a port number. It is closed before Run, which has to bind that port
  // itself.
  const int probe = BoundLoopbackSocket(&port);
  ASSERT_GE(probe, 0);
  ::close(probe);

  ASSERT_EQ(Run("127.0.0.1", port, "127.0.0.2", static_cast<uint16_t>(server.port())),
            kStunTestRan);
  EXPECT_EQ(oxa_test::EndpointText(result_.local), "127.0.0.1:" + std::to_string(port));
  // Without a shift by the server, the mapped endpoint equals the local one, hence type 1.
  EXPECT_EQ(oxa_test::EndpointText(result_.mapped), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(result_.nat_type, 1);
}

struct MisbehaveRow {
  const char* kind;
  int binding_success;
  // The verbose reason of each dropped answer; empty when nothing is dropped.
  const char* dropped_reason;
};
void PrintTo(const MisbehaveRow& row, std::ostream* os) { *os << row.kind; }

class StunMisbehaveTest : public StunRunFixture,
                          public ::testing::WithParamInterface<MisbehaveRow> {};

TEST_P(StunMisbehaveTest, BadAnswersNeverPass) {
  const MisbehaveRow& row = GetParam();
  oxa_test::StunTestServerProcess server;
  // An endpoint-independent mapping, so a binding that passes goes on to
  // the mapping tests.
  ASSERT_TRUE(server.Start({"--misbehave", row.kind, "--fake-mapping", "eim"}));
  ASSERT_EQ(Run("127.0.0.1", 0, "127.0.0.2", static_cast<uint16_t>(server.port())), kStunTestRan);
  EXPECT_EQ(result_.binding_success, row.binding_success);
  // Holds for every row, also the one whose binding passes: without another address to ask, the
  // mapping tests cannot succeed and the type stays 0.
  EXPECT_EQ(result_.behavior_success, 0);
  EXPECT_EQ(result_.nat_type, 0);
  if (row.binding_success) {
    EXPECT_EQ(oxa_test::EndpointText(result_.local).rfind("127.0.0.1:", 0), 0u);
    // The server shifts the mapped port, so equal endpoints would mean that its answer was not
    // used.
    EXPECT_NE(oxa_test::EndpointText(result_.mapped), oxa_test::EndpointText(result_.local));
  }
  if (*row.dropped_reason) {
    // At least one, since a run may drop several answers for the same reason.
    EXPECT_GE(log_.Count(std::string(": ") + row.dropped_reason), 1) << row.kind;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, StunMisbehaveTest,
    ::testing::Values(MisbehaveRow{"wrong-txid", 0, "wrong transaction id"},
                      MisbehaveRow{"truncated-attr", 0, "truncated attribute"},
                      MisbehaveRow{"ipv6-mapped", 0, "family 0x02 or unknown"},
                      MisbehaveRow{"oversized", 0, "oversized"},
                      MisbehaveRow{"bad-length", 0, "wrong length"},
                      MisbehaveRow{"bad-fingerprint", 0, "bad fingerprint"},
                      MisbehaveRow{"error-response", 0, ""},
                      MisbehaveRow{"unknown-required-attr", 0, ""},
                      MisbehaveRow{"no-other-address", 1, ""},
                      MisbehaveRow{"stranger", 0, "stranger"},
                      MisbehaveRow{"silent", 0, ""}),
    [](const auto& info) {
      // GoogleTest allows only letters, digits and underscores in these names, so "wrong-txid"
      // becomes "wrong_txid".
      std::string name = info.param.kind;
      for (char& c : name)
        if (c == '-') c = '_';
      return name;
    });

// Refused answers end the transaction at once, long before its deadline.
TEST_F(StunRunFixture, ErrorResponseFailsAtOnce) {
  // Undoes the fixture's divisor, so that the elapsed time is compared with the full
  // kStunGiveUpMs.
  SetStunTimeDivisorForTesting(1);
  for (const char* kind : {"error-response", "unknown-required-attr"}) {
    oxa_test::StunTestServerProcess server;
    ASSERT_TRUE(server.Start({"--misbehave", kind}));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(Run(nullptr, 0, "127.0.0.2", static_cast<uint16_t>(server.port())), kStunTestRan);
    // A client that ignored the refusal would keep waiting and go past this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kStunGiveUpMs))
        << kind;
    EXPECT_EQ(result_.binding_success, 0) << kind;
  }
}

TEST_F(StunRunFixture, RunsThatCannotStartReturnCodes) {
  // A port held by another socket.
  uint16_t held = 0;
  // Stays open during the run, so the client's own bind to the port must fail. No server is
  // needed, as the run ends before it sends.
  const int holder = BoundLoopbackSocket(&held);
  ASSERT_GE(holder, 0);
  // Cleared first, so the value checked below comes from this run.
  errno = 0;
  EXPECT_EQ(Run("127.0.0.1", held, "127.0.0.2", 3478), kStunSocketFailed);
  EXPECT_EQ(errno, EADDRINUSE);
  ::close(holder);

  errno = 0;
  // The .invalid domain is reserved and does not resolve.
  EXPECT_EQ(Run(nullptr, 0, "no-such-host.invalid", 3478), kStunUnresolvedServer);
  EXPECT_NE(errno, 0);
  // A local address that is not numeric text gives the socket code, not the one for an unresolved
  // server.
  EXPECT_EQ(Run("not-an-address", 0, "127.0.0.2", 3478), kStunSocketFailed);

  StunRequestRecord request;
  StunPrepareRequest(&request);
  request.server_host = "127.0.0.2";
  // The rest of the request is prepared as usual, so the mode alone causes the refusal.
  request.mode = "classic";
  EXPECT_EQ(StunRunTest(&request, &result_), kStunBadRequest);
  // Zeroed but never passed to StunPrepareRequest. Host and mode are filled in, so the refusal
  // must come from what the preparation would have set.
  StunRequestRecord unprepared{};
  unprepared.server_host = "127.0.0.2";
  unprepared.mode = "behavior";
  EXPECT_EQ(StunRunTest(&unprepared, &result_), kStunBadRequest);
}

}  // namespace
}  // namespace platform
