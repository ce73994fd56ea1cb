/*
 * Drives RouteServiceSession with raw request bytes against the in-memory system and checks
 * replies, recorded changes and undo. Most cases are rows in a table: RunRow feeds a row's bytes
 * in small pieces, compares the results and actions, then has the session take everything back and
 * expects the starting state. The byte builders at the top make both valid and broken requests.
 * Authorisation has to come first in a stream and succeeds without a reply, so a row's results
 * begin with the request after it. Two tests run without RunRow: one counts the steps of the word
 * comparison, the other lets a session end by itself.
 */
#include "platform/route_service_core.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "platform/local_service_protocol.h"
#include "recording_route_system.h"

namespace platform {
namespace {

constexpr char kWord[] = "abcdefghi";

uint32_t Ip(const char* t) { return inet_addr(t); }

// Builds the header by hand and applies no limit, so the tests can send requests that BuildRequest
// would refuse. The length is stored in two bytes, low byte first.
std::vector<uint8_t> Req(uint8_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> out{1, type, static_cast<uint8_t>(payload.size()),
                           static_cast<uint8_t>(payload.size() >> 8)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}
// A word of any length is accepted here, which the rows with 8 and 10 letters need.
std::vector<uint8_t> Auth(const std::string& word) { return Req(2, {word.begin(), word.end()}); }
std::vector<uint8_t> Records(const std::vector<RouteRecord>& records) {
  std::vector<uint8_t> out;
  for (const RouteRecord& r : records) AppendRouteRecord(&out, r);
  return out;
}
std::vector<uint8_t> Address(uint32_t index, const char* local, const char* peer, const char* mask) {
  std::vector<uint8_t> out;
  AppendTunnelAddress(&out, {index, Ip(local), Ip(peer), Ip(mask)});
  return out;
}
// Puts a 4-byte count before each text, as the DNS requests carry them.
std::vector<uint8_t> Texts(std::vector<std::string> texts) {
  std::vector<uint8_t> out;
  for (const std::string& t : texts) AppendText(&out, t);
  return out;
}
std::vector<uint8_t> U32(uint32_t v) {
  std::vector<uint8_t> out;
  AppendU32Le(&out, v);
  return out;
}
// Joins requests into one stream, so a row can show what an earlier request does to a later one.
std::vector<uint8_t> Cat(std::vector<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const std::vector<uint8_t> kTunnel = Req(13, Address(5, "10.8.1.6", "10.8.1.5", "255.255.255.252"));
const RouteRecord kHalf0{0, Ip("128.0.0.0"), Ip("10.8.1.5"), 5};
const RouteRecord kHalf1{Ip("128.0.0.0"), Ip("128.0.0.0"), Ip("10.8.1.5"), 5};

// One connection from its first byte on. The last two fields are set by position at the end of a
// row, so a row that needs only cut_resolv_writes must also spell out -1 for the field before it.
struct Row {
  const char* name;
  std::vector<uint8_t> bytes;
  // The results of the replies, in order.
  std::vector<int> results;
  bool closed;
  // The fake's changes before the closing takes everything back.
  std::vector<std::string> actions;
  int fail_adds_after = -1;
  int cut_resolv_writes = 0;
};

class RouteServiceCoreTest : public ::testing::Test {
 protected:
  // Each row gets a new system and session, so no row depends on another. The state before the
  // session is copied first and compared again after the undo.
  void RunRow(const Row& row) {
    SCOPED_TRACE(row.name);
    RecordingRouteSystem system;
    system.fail_adds_after = row.fail_adds_after;
    system.cut_writes = row.cut_resolv_writes;
    const std::vector<ServiceRoute> routes_before = system.routes;
    const std::string resolv_before = system.resolv;
    std::vector<std::string> log;
    std::vector<uint8_t> replies;
    {
      RouteServiceSession session(&system, &config_, [&](const std::string& l) { log.push_back(l); });
      // Fed in pieces of 3 bytes: requests are reassembled.
      for (size_t off = 0; off < row.bytes.size(); off += 3) {
        session.Feed(row.bytes.data() + off, std::min<size_t>(3, row.bytes.size() - off), &replies);
      }
      EXPECT_EQ(session.closed(), row.closed);
      // This has to stop the row on a mismatch, because the loop below indexes into the replies. A
      // reply has eight bytes: 1 at byte 0 and the result in bytes 4 to 7.
      ASSERT_EQ(replies.size(), row.results.size() * kReplySize);
      for (size_t i = 0; i < row.results.size(); ++i) {
        EXPECT_EQ(static_cast<int>(ReadU32Le(&replies[i * 8 + 4])), row.results[i]) << "reply " << i;
        EXPECT_EQ(replies[i * 8], 1);
      }
      // Compared before TakeBackAll, because the undo adds lines of its own.
      EXPECT_EQ(system.actions, row.actions);
      // Undoing here empties the journal while the session still exists, so its size can be
      // checked.
      session.TakeBackAll();
      EXPECT_EQ(session.journal_size(), 0u);
    }
    // Everything changed was taken back.
    EXPECT_EQ(system.routes, routes_before);
    EXPECT_TRUE(system.tunnel_addresses.empty());
    EXPECT_TRUE(system.up_links.empty());
    EXPECT_EQ(system.resolv, resolv_before);
    // The word must not appear in a log line. The row with ten letters contains the right word as
    // its beginning, so logging that wrong word would fail here too.
    for (const std::string& l : log) EXPECT_EQ(l.find(kWord), std::string::npos) << l;
  }

  // Oxatun0 is the only device named here; vpn0, though also a TUN device, must be refused.
  RouteServiceConfig config_{kWord, {"oxatun0"}};
};

// Before authorisation a mistake closes the connection without a reply, and a request behind a
// wrong word is not answered either. After it, a second authorisation is an ordinary refused
// request: it gets result 0 and the connection stays open.
TEST_F(RouteServiceCoreTest, AuthorisationComesFirst) {
  const Row rows[] = {
      {"request before authorisation", Req(7, {}), {}, true, {}},
      {"wrong word", Cat({Auth("abcdefghj"), Req(7, {})}), {}, true, {}},
      {"8-byte word", Auth("abcdefgh"), {}, true, {}},
      {"10-byte word", Auth("abcdefghij"), {}, true, {}},
      {"right word, no reply", Auth(kWord), {}, false, {}},
      {"second authorisation refused", Cat({Auth(kWord), Auth(kWord)}), {0}, false, {}},
  };
  for (const Row& row : rows) RunRow(row);
}

TEST_F(RouteServiceCoreTest, WrongWordsTakeAsManyComparisonsAsTheRightOne) {
  RecordingRouteSystem system;
  // The step counter is shared by the sessions, so the difference around one Feed is taken. Each
  // word needs a new session, because a wrong word closes the one it was sent to.
  auto steps = [&](const std::string& word) {
    RouteServiceSession session(&system, &config_, [](const std::string&) {});
    std::vector<uint8_t> replies;
    const std::vector<uint8_t> bytes = Auth(word);
    const uint64_t before = RouteServiceSession::word_compare_steps();
    session.Feed(bytes.data(), bytes.size(), &replies);
    return RouteServiceSession::word_compare_steps() - before;
  };
  // Nine steps wherever the words differ means that the time taken does not show how many leading
  // letters were right.
  EXPECT_EQ(steps(kWord), 9u);
  EXPECT_EQ(steps("zbcdefghi"), 9u);  // differs at the first byte
  EXPECT_EQ(steps("abcdefghz"), 9u);  // at the last
}

// Nearly each row breaks one rule and expects result 0 with the connection still open. Results of
// {1, 0} mean the tunnel address was accepted and the request after it refused, so only the two
// tunnel actions may appear. The exception is the row with 256 records: 256 * 16 is 4096, above
// the limit of 4092, so the header itself is refused and the connection closes without a reply.
TEST_F(RouteServiceCoreTest, MalformedRequestsChangeNothingAndKeepTheConnection) {
  const std::vector<uint8_t> a = Auth(kWord);
  const Row rows[] = {
      {"type 1", Cat({a, Req(1, {})}), {0}, false, {}},
      {"type 14", Cat({a, Req(14, {})}), {0}, false, {}},
      {"type 0", Cat({a, Req(0, {})}), {0}, false, {}},
      {"type 12 with payload", Cat({a, Req(12, U32(0))}), {0}, false, {}},
      {"type 11 short", Cat({a, Req(11, std::vector<uint8_t>(15))}), {0}, false, {}},
      {"type 11 to another gateway",
       Cat({a, Req(11, Records({{Ip("198.51.100.10"), 0xffffffffu, Ip("192.0.2.9"), 2}}))}), {0}, false, {}},
      {"type 11 loopback",
       Cat({a, Req(11, Records({{Ip("127.0.0.1"), 0xffffffffu, Ip("192.0.2.1"), 2}}))}), {0}, false, {}},
      {"type 11 not a host route",
       Cat({a, Req(11, Records({{Ip("198.51.100.0"), Ip("255.255.255.0"), Ip("192.0.2.1"), 2}}))}), {0}, false, {}},
      // 256 records need 4,096 bytes: no header can carry them.
      {"type 11 256 records",
       Cat({a, Req(11, Records(std::vector<RouteRecord>(256, {Ip("198.51.100.10"), 0xffffffffu,
                                                               Ip("192.0.2.1"), 2})))}),
       {}, true, {}},
      {"type 13 foreign device", Cat({a, Req(13, Address(7, "10.8.1.6", "10.8.1.5", "255.255.255.252"))}), {0},
       false, {}},
      {"type 13 other address", Cat({a, Req(13, Address(5, "10.8.1.10", "10.8.1.9", "255.255.255.252"))}), {0},
       false, {}},
      {"type 13 other mask", Cat({a, Req(13, Address(5, "10.8.1.6", "10.8.1.5", "255.255.255.0"))}), {0}, false,
       {}},
      {"type 13 long", Cat({a, Req(13, Cat({Address(5, "10.8.1.6", "10.8.1.5", "255.255.255.252"), {0}}))}), {0},
       false, {}},
      {"type 6 before the tunnel address", Cat({a, Req(6, Records({kHalf0, kHalf1}))}), {0}, false, {}},
      {"type 6 wrong peer",
       Cat({a, kTunnel, Req(6, Records({{0, Ip("128.0.0.0"), Ip("10.8.1.6"), 5}, kHalf1}))}), {1, 0}, false,
       {"add address 10.8.1.6 peer 10.8.1.5 dev 5", "up 5"}},
      {"type 6 one record", Cat({a, kTunnel, Req(6, Records({kHalf0}))}), {1, 0}, false,
       {"add address 10.8.1.6 peer 10.8.1.5 dev 5", "up 5"}},
      {"type 8 misaligned half",
       Cat({a, kTunnel, Req(8, Records({{Ip("192.0.2.1"), Ip("255.255.255.128"), Ip("10.8.1.5"), 5}}))}), {1, 0},
       false, {"add address 10.8.1.6 peer 10.8.1.5 dev 5", "up 5"}},
      {"type 8 host route off its subnet",
       Cat({a, kTunnel, Req(8, Records({{Ip("198.51.100.1"), 0xffffffffu, Ip("198.51.100.1"), 2}}))}), {1, 0},
       false, {"add address 10.8.1.6 peer 10.8.1.5 dev 5", "up 5"}},
      {"type 8 host route on a tun",
       Cat({a, kTunnel, Req(8, Records({{Ip("192.0.2.1"), 0xffffffffu, Ip("192.0.2.1"), 7}}))}), {1, 0}, false,
       {"add address 10.8.1.6 peer 10.8.1.5 dev 5", "up 5"}},
      {"type 8 not a multiple of 16", Cat({a, Req(8, std::vector<uint8_t>(17))}), {0}, false, {}},
      {"type 3 counts overflow", Cat({a, Req(3, {0xff, 0xff, 0xff, 0xff, 'x'})}), {0}, false, {}},
      {"type 3 trailing byte", Cat({a, Req(3, Cat({Texts({"oxatun0", "oxatun0", "198.51.100.53"}), {0}}))}), {0},
       false, {}},
      {"type 3 foreign device", Cat({a, Req(3, Texts({"vpn0", "vpn0", "198.51.100.53"}))}), {0}, false, {}},
      {"type 3 not a literal", Cat({a, Req(3, Texts({"oxatun0", "oxatun0", "dns.example"}))}), {0}, false, {}},
      {"type 3 literal followed by a line of its own",
       Cat({a, Req(3, Texts({"oxatun0", "oxatun0", std::string("1.1.1.1\0\nsearch", 15)}))}), {0}, false, {}},
      {"type 3 broadcast", Cat({a, Req(3, Texts({"oxatun0", "oxatun0", "255.255.255.255"}))}), {0}, false, {}},
      {"type 4 before type 3", Cat({a, Req(4, Texts({"oxatun0"}))}), {0}, false, {}},
      {"type 10 foreign index", Cat({a, Req(10, U32(7))}), {0}, false, {}},
      {"type 5 with payload", Cat({a, Req(5, {1})}), {0}, false, {}},
  };
  for (const Row& row : rows) RunRow(row);
}

TEST_F(RouteServiceCoreTest, AcceptedRequestsAndTheirRestores) {
  const std::vector<uint8_t> a = Auth(kWord);
  // Setting the tunnel address takes two changes, the address and then the link, and both appear
  // in each row that starts with kTunnel.
  const std::vector<std::string> tunnel = {"add address 10.8.1.6 peer 10.8.1.5 dev 5", "up 5"};
  auto with_tunnel = [&](std::vector<std::string> more) {
    std::vector<std::string> out = tunnel;
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  const Row rows[] = {
      {"tunnel address", Cat({a, kTunnel}), {1}, false, tunnel},
      {"tunnel address twice", Cat({a, kTunnel, kTunnel}), {1, 0}, false, tunnel},
      {"default route and its restore", Cat({a, kTunnel, Req(6, Records({kHalf0, kHalf1})), Req(7, {})}),
       {1, 1, 1}, false,
       with_tunnel({"add route 0.0.0.0/1 via 10.8.1.5 dev 5", "add route 128.0.0.0/1 via 10.8.1.5 dev 5",
                    "del route 128.0.0.0/1 via 10.8.1.5 dev 5", "del route 0.0.0.0/1 via 10.8.1.5 dev 5"})},
      {"local subnet routes",
       Cat({a, kTunnel,
            Req(8, Records({{Ip("192.0.2.1"), 0xffffffffu, Ip("192.0.2.1"), 2},
                            {Ip("192.0.2.0"), Ip("255.255.255.128"), Ip("10.8.1.5"), 5},
                            {Ip("192.0.2.128"), Ip("255.255.255.128"), Ip("10.8.1.5"), 5}}))}),
       {1, 1}, false,
       with_tunnel({"add route 192.0.2.1/32 via 192.0.2.1 dev 2", "add route 192.0.2.0/25 via 10.8.1.5 dev 5",
                    "add route 192.0.2.128/25 via 10.8.1.5 dev 5"})},
      {"empty subnet request", Cat({a, Req(8, {})}), {1}, false, {}},
      {"bypass and its restore",
       Cat({a, Req(11, Records({{Ip("198.51.100.10"), 0xffffffffu, Ip("192.0.2.1"), 2}})), Req(12, {})}), {1, 1},
       false, {"add route 198.51.100.10/32 via 192.0.2.1 dev 2", "del route 198.51.100.10/32 via 192.0.2.1 dev 2"}},
      {"arp flush changes nothing", Cat({a, Req(10, U32(5))}), {1}, false, {}},
      {"dns, other networks to the tunnel and back",
       Cat({a, Req(3, Texts({"oxatun0", "oxatun0", "198.51.100.53"})), Req(4, Texts({"oxatun0"})), Req(5, {})}),
       {1, 1, 1}, false, {"write resolv 88", "write resolv 44", "write resolv 88"}},
      {"a partial apply is taken back",
       Cat({a, kTunnel, Req(6, Records({kHalf0, kHalf1}))}), {1, 0}, false,
       with_tunnel({"add route 0.0.0.0/1 via 10.8.1.5 dev 5", "del route 0.0.0.0/1 via 10.8.1.5 dev 5"}), 1},
      {"a resolver write that fails midway is taken back",
       Cat({a, Req(3, Texts({"oxatun0", "oxatun0", "198.51.100.53"}))}), {0}, false,
       {"cut resolv", "write resolv 63"}, -1, 1},
      {"a header that cannot be resynchronised", Cat({a, {2, 7, 0, 0}}), {}, true, {}},
      {"a length above 4092", Cat({a, {1, 8, 0xfd, 0x0f}}), {}, true, {}},
  };
  for (const Row& row : rows) RunRow(row);
}

// No TakeBackAll is called here: the end of the session alone must undo its changes. The order
// matters, as a later change can rest on an earlier one, such as routes on the tunnel's address.
TEST_F(RouteServiceCoreTest, ClosingTakesEverythingBackNewestFirst) {
  RecordingRouteSystem system;
  const std::vector<uint8_t> bytes =
      Cat({Auth(kWord), kTunnel, Req(3, Texts({"oxatun0", "oxatun0", "198.51.100.53"})),
           Req(6, Records({kHalf0, kHalf1})),
           Req(11, Records({{Ip("198.51.100.10"), 0xffffffffu, Ip("192.0.2.1"), 2}}))});
  std::vector<uint8_t> replies;
  {
    RouteServiceSession session(&system, &config_, [](const std::string&) {});
    session.Feed(bytes.data(), bytes.size(), &replies);
    // Six entries: the address, the link, the resolver file, the two half routes and the bypass
    // route.
    EXPECT_EQ(session.journal_size(), 6u);
    // Drops the lines of the setup, so only those written by the undo are compared below.
    system.actions.clear();
  }  // the connection closes
  EXPECT_EQ(system.actions, (std::vector<std::string>{"del route 198.51.100.10/32 via 192.0.2.1 dev 2",
                                                      "del route 128.0.0.0/1 via 10.8.1.5 dev 5",
                                                      "del route 0.0.0.0/1 via 10.8.1.5 dev 5",
                                                      "write resolv 63", "down 5", "del address 10.8.1.6 dev 5"}));
  // The recorded line gives only the size, so the restored text is compared in full.
  EXPECT_EQ(system.resolv, "nameserver 192.0.2.53\nsearch example.org\nnameserver 192.0.2.54\n");
}

}  // namespace
}  // namespace platform
