/*
 * Exercises the engine's small helpers: conversion between JSON and string maps, splitting and
 * number parsing, address texts, line reads and full writes, named loops and a parameter hook. The
 * line tests never touch a real descriptor: their fixture registers a call table whose fake read
 * and write replay a script reached through g_socket. That table is process-wide, so each test
 * that registers one removes it again, and the test of unregistered calls depends on this.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cerrno>
#include <deque>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "base/waitable_event.h"
#include "base/bind.h"
#include "engine/parameter_item.h"
#include "engine/test_hooks.h"
#include "engine/util/json_map.h"
#include "engine/util/line_io.h"
#include "engine/util/named_thread_loop.h"
#include "engine/util/net_util.h"
#include "engine/util/string_util.h"
#include "engine/util/tolm_socket_calls.h"
#include "deep_json.h"
#include "engine/util/json_reader.h"
#include "log_capture.h"

namespace {

TEST(JsonMapTest, ObjectMembersBecomeTextEntries) {
  oxa::StringMap map{{"stale", "x"}};
  // The "stale" entry must vanish, so the map is replaced and not merged. String members lose
  // their quotes, while other values are written back as compact JSON, which is why the blank in
  // the array is gone.
  oxa::json2map(R"({"result":0,"host_id":"7","o":{"b":1},"a":[1, "x"],"t":true,"n":null})",
                &map);
  EXPECT_EQ(map, (oxa::StringMap{{"result", "0"},
                                 {"host_id", "7"},
                                 {"o", R"({"b":1})"},
                                 {"a", R"([1,"x"])"},
                                 {"t", "true"},
                                 {"n", "null"}}));
  // The first pass starts with the six entries from above, so it also shows that rejected input
  // clears the map. Text after a complete object makes the whole input invalid.
  for (const char* not_object : {"[1,2]", "\"text\"", "12", "{\"a\":", "", "{} trailing"}) {
    oxa::json2map(not_object, &map);
    EXPECT_TRUE(map.empty()) << not_object;
  }
}

// A delegation answer line is up to 64 KiB of peer text read on a module
// thread: nesting past the limit reads as malformed, brackets in strings do
// not count, and nothing of it may exhaust the thread's stack.
TEST(JsonMapTest, NestingPastTheLimitGivesAnEmptyMapOnAModuleThreadStack) {
  using oxa_test::MemberA;
  const size_t limit = oxa::kMaxJsonNestingDepth;
  // These brackets sit inside strings and must not count as nesting. In the "e" member an escaped
  // quote comes first, so a depth scan that took it for the end of the string would reject the
  // text.
  const std::string brackets(10000, '[');
  // The wrapping object counts as one level: limit arrays inside it are one too deep, limit - 1
  // just fit. Nested objects have no extra wrapper, so exactly limit of them pass and the value of
  // "a" is one level shallower.
  const struct {
    std::string text;
    oxa::StringMap expected;
  } cases[] = {
      {std::string(2000, '['), {}},
      {std::string(65000, '['), {}},
      {MemberA(oxa_test::NestedArrays(5000)), {}},  // would be written back as text
      {oxa_test::NestedObjects(13000), {}},
      {MemberA(oxa_test::NestedArrays(limit)), {}},
      {MemberA(oxa_test::NestedArrays(limit - 1)), {{"a", oxa_test::NestedArrays(limit - 1)}}},
      {oxa_test::NestedObjects(limit), {{"a", oxa_test::NestedObjects(limit - 1)}}},
      {R"({"k":")" + brackets + R"(","e":"\")" + brackets + R"("})",
       {{"k", brackets}, {"e", "\"" + brackets}}},
  };
  for (const auto& c : cases) {
    oxa::StringMap map{{"stale", "x"}};
    // The map and the case are captured by reference, so the call has to be finished before the
    // comparison that follows.
    ASSERT_TRUE(oxa_test::RunOnModuleThreadStack([&] { oxa::json2map(c.text, &map); }));
    // Some inputs are tens of thousands of characters long, so a failure prints only the first 80.
    EXPECT_EQ(map, c.expected) << c.text.substr(0, 80);
  }
}

TEST(JsonMapTest, MapIsWrittenAsCompactStringMembersInKeyOrder) {
  EXPECT_EQ(oxa::map2json({{"b", "x"}, {"a", "1"}}), R"({"a":"1","b":"x"})");
  EXPECT_EQ(oxa::map2json({}), "{}");
  // In the raw string the backslashes are literal: the quote and the newline each come out as a
  // two-character escape.
  EXPECT_EQ(oxa::map2json({{"q", "say \"hi\"\n"}}), R"({"q":"say \"hi\"\n"})");
  // Round trip.
  oxa::StringMap back;
  oxa::json2map(oxa::map2json({{"k", "v"}, {"n", "12"}}), &back);
  EXPECT_EQ(back, (oxa::StringMap{{"k", "v"}, {"n", "12"}}));
  // This form has no quotes and puts ", " after every entry, the last one included, so json2map
  // could not read it back.
  EXPECT_EQ(oxa::map_to_text({{"a", "1"}, {"b", "2"}}), "{{a,1}, {b,2}, }");
}

TEST(JsonMapTest, StringifyKeepsStringsAndWritesOtherValues) {
  rapidjson::Document doc;
  doc.Parse(R"({"s":"plain","o":{"x":[1]}})");
  // A string is returned bare at the top level, whereas strings nested in an object or array keep
  // their quotes.
  EXPECT_EQ(oxa::StringifyJsonObject(doc["s"]), "plain");
  EXPECT_EQ(oxa::StringifyJsonObject(doc["o"]), R"({"x":[1]})");
}

TEST(EngineStringUtilTest, SplitTrimAndUnique) {
  using Pieces = std::vector<std::string>;
  EXPECT_EQ(oxa::split(" a, b ,,c", ','), (Pieces{"a", "b", "", "c"}));
  // The number of pieces is the number of separators plus one, so empty text still gives one empty
  // piece and "a," gives two.
  EXPECT_EQ(oxa::split("", ','), (Pieces{""}));
  EXPECT_EQ(oxa::split("a,", ','), (Pieces{"a", ""}));
  // Empty pieces and repeats are dropped here, unlike in split. Order is by character code and
  // case is kept, so "B" sorts before "a".
  EXPECT_EQ(oxa::split_sort_unique("c,a,,a", ','), (Pieces{"a", "c"}));
  EXPECT_EQ(oxa::split_sort_unique(" B,a , b", ','), (Pieces{"B", "a", "b"}));
  // The last argument decides whether blanks around each piece are removed.
  EXPECT_EQ(SplitString(" a ; b", ';', false), (Pieces{" a ", " b"}));
  EXPECT_EQ(SplitString(" a ; b", ';', true), (Pieces{"a", "b"}));

  EXPECT_EQ(oxa::trim("  x y  "), "x y");
  EXPECT_EQ(oxa::trim("    "), "");
  EXPECT_EQ(oxa::trim("\tx "), "\tx");  // only blanks
  EXPECT_EQ(TrimChar("--a-b--", '-'), "a-b");
  EXPECT_EQ(TrimChar("----", '-'), "");

  EXPECT_TRUE(oxa::ends_with("name.db", ".db"));
  EXPECT_TRUE(oxa::ends_with("x", ""));
  // The suffix is longer than the text; the lengths must be compared first, because an unsigned 2
  // - 3 would wrap to a huge offset.
  EXPECT_FALSE(oxa::ends_with("db", ".db"));
  EXPECT_FALSE(oxa::ends_with("a.dbx", ".db"));
}

TEST(EngineStringUtilTest, NumbersByPrefix) {
  EXPECT_EQ(StringToUint("42"), 42u);
  // The prefix selects the base: 0x1F is 16 + 15 = 31, and the leading zero makes 017 octal, 8 + 7
  // = 15. Text without a number gives 0, the same as "0".
  EXPECT_EQ(StringToUint("0x1F"), 31u);
  EXPECT_EQ(StringToUint("017"), 15u);
  EXPECT_EQ(StringToUint("junk"), 0u);
}

TEST(EngineStringUtilTest, UuidsAreRandomVersion4) {
  // The fixed 4 is the version digit, and the first digit of the fourth group is limited to 8, 9,
  // a or b by the variant bits.
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string uuid = oxa::gen_uuid();
    EXPECT_TRUE(std::regex_match(uuid, form)) << uuid;
    seen.insert(uuid);
  }
  // The set drops repeats, so a size of 100 means that all the generated values differ.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(EngineStringUtilTest, ProcessNameIsTheCommandLine) {
  // Searching instead of comparing allows for a path and arguments, but the test binary's command
  // line must contain this name.
  EXPECT_NE(GetProcessName().find("engine_util_test"), std::string::npos) << GetProcessName();
}

TEST(EngineNetUtilTest, AddressTexts) {
  // Addresses are passed in network byte order, hence htonl around the readable constant: C0 A8 01
  // 02 is 192.168.1.2.
  EXPECT_EQ(IpToString(htonl(0xC0A80102)), "192.168.1.2");
  EXPECT_EQ(IpStringToAddr("10.0.0.1"), htonl(0x0A000001));
  // Failure is reported as all bits set, which is also the bit pattern of 255.255.255.255.
  EXPECT_EQ(IpStringToAddr("no address"), 0xFFFFFFFFu);
  EXPECT_EQ(IpStringToAddr("1.2.3.256"), 0xFFFFFFFFu);

  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(9080);
  in.sin_addr.s_addr = htonl(0x7F000001);
  EXPECT_EQ(SockaddrToString(reinterpret_cast<sockaddr*>(&in)), "127.0.0.1:9080");
  EXPECT_EQ(addr_ntop(reinterpret_cast<sockaddr*>(&in), sizeof(in)), "127.0.0.1");

  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  oxa_test::LogCapture capture;
  EXPECT_EQ(addr_ntop(reinterpret_cast<sockaddr*>(&in6), sizeof(in6)), "");
  // 10 is AF_INET6 and 28 the size of sockaddr_in6 on Linux, so the expected text is tied to that
  // platform.
  EXPECT_EQ(capture.Count("addr_ntop: nonsupport AF_xxx: 10, len 28"), 1);
}

TEST(EngineNetUtilTest, ResolvesLocalNamesToIpv4Only) {
  std::vector<std::string> out{"stale"};
  ASSERT_TRUE(oxa::resolve_host("127.0.0.1", &out));
  EXPECT_EQ(out, (std::vector<std::string>{"127.0.0.1"}));
  // Only names the hosts file answers: the test asks no name server.
  std::ifstream hosts("/etc/hosts");
  std::string text((std::istreambuf_iterator<char>(hosts)), std::istreambuf_iterator<char>());
  // Looks for a line that starts with a 127 address and lists localhost as a whole word, possibly
  // after other names. Without one the test ends early and passes.
  if (!std::regex_search(text, std::regex(R"((^|\n)127\.[0-9.]+\s+([^\n]*\s)?localhost(\s|$))")))
    return;
  ASSERT_TRUE(oxa::resolve_host("localhost", &out));
  // The hosts file may give several loopback addresses, so each is checked for the prefix instead
  // of one exact value.
  for (const auto& address : out) EXPECT_EQ(address.rfind("127.", 0), 0u) << address;
}

// A scripted Tolm socket: each read returns the next chunk (or an error).
struct ScriptedSocket {
  // A step with no data and no error makes the call return 0: end of stream for a read, nothing
  // accepted for a write.
  struct Step {
    std::string data;
    int error = 0;  // non-zero: the call fails with this errno
  };
  std::deque<Step> reads;
  std::vector<std::string> writes;
  std::deque<Step> write_results;  // data.size() is how much to accept
  int read_calls = 0;
};
// The call table holds plain function pointers without a context argument, so the fakes can find
// their script only through this global. It must be set before either of them runs.
ScriptedSocket* g_socket = nullptr;

int FakeRead(int, void* buffer, int length) {
  ++g_socket->read_calls;
  if (g_socket->reads.empty()) return 0;
  ScriptedSocket::Step step = g_socket->reads.front();
  g_socket->reads.pop_front();
  if (step.error) {
    errno = step.error;
    return -1;
  }
  int n = std::min<int>(length, static_cast<int>(step.data.size()));
  std::memcpy(buffer, step.data.data(), static_cast<size_t>(n));
  // What did not fit goes back to the front and is served by the next call. A 3002-byte step read
  // 2048 bytes at a time thus arrives as 2048 and then 954.
  if (n < static_cast<int>(step.data.size())) g_socket->reads.push_front({step.data.substr(n)});
  return n;
}

int FakeWrite(int, const void* data, int length) {
  int accept = length;
  // Once the script is used up, every write is accepted in full.
  if (!g_socket->write_results.empty()) {
    ScriptedSocket::Step step = g_socket->write_results.front();
    g_socket->write_results.pop_front();
    if (step.error) {
      errno = step.error;
      return -1;
    }
    accept = std::min<int>(length, static_cast<int>(step.data.size()));
  }
  // Only the accepted bytes are recorded, and a failed call leaves no entry, so the list shows
  // exactly what got through.
  g_socket->writes.emplace_back(static_cast<const char*>(data), static_cast<size_t>(accept));
  return accept;
}

class LineIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_socket = &socket_;
    oxa::TolmSocketCalls calls{};
    calls.read = &FakeRead;
    calls.write = &FakeWrite;
    oxa::RegisterTolmSocketCalls(&calls);
  }
  void TearDown() override {
    // The table goes first: a fake called after g_socket is null would dereference it.
    oxa::RegisterTolmSocketCalls(nullptr);
    g_socket = nullptr;
  }
  ScriptedSocket socket_;
};

TEST_F(LineIoTest, ReadlineJoinsSplitReadsAndStopsAtTheSuffix) {
  // The terminator arrives in two separate reads, so it must be looked for in the joined line and
  // not in a single chunk. EINTR only repeats the read. The result is 7 characters plus 2, so 9.
  socket_.reads = {{"{\"a\":"}, {"", EINTR}, {"1}\r"}, {"\n"}, {"never read"}};
  std::string line = "stale";
  EXPECT_EQ(readline(7, &line, "\r\n"), 9);
  EXPECT_EQ(line, "{\"a\":1}\r\n");
  // The untouched last step shows that no further read was made after the terminator.
  EXPECT_EQ(socket_.reads.size(), 1u);
}

TEST_F(LineIoTest, ReadlineReturnsAtCrlfInTheMiddleOfALargerStream) {
  std::string first(3000, 'a');
  first += "\r\n";  // split by the 2048-byte reads, ends a read
  socket_.reads = {{first}, {"next line\r\n"}};
  std::string line;
  EXPECT_EQ(readline(7, &line, "\r\n"), 3002);
  EXPECT_EQ(line, first);
  EXPECT_EQ(readline(7, &line, "\r\n"), 11);
  EXPECT_EQ(line, "next line\r\n");
}

TEST_F(LineIoTest, ReadlineEndsAtEndOfStreamOrFailure) {
  socket_.reads = {{"partial"}};
  std::string line;
  // End of stream returns what has arrived, without the terminator, so a caller that needs a whole
  // line has to check its ending.
  EXPECT_EQ(readline(7, &line, "\r\n"), 7);
  EXPECT_EQ(line, "partial");

  socket_.reads = {{"x"}, {"", ECONNRESET}};
  // After an error the byte already received does not count: the result is -1 and errno still
  // names the cause.
  EXPECT_EQ(readline(7, &line, "\r\n"), -1);
  EXPECT_EQ(errno, ECONNRESET);
}

TEST_F(LineIoTest, ReadlineGivesUpPastTheCap) {
  std::string endless(kReadlineMaxBytes + 4096, 'z');
  socket_.reads = {{endless}, {"\r\n"}};
  std::string line;
  EXPECT_EQ(readline(7, &line, "\r\n"), -1);
  EXPECT_EQ(errno, EMSGSIZE);
  // The size is checked between reads, so the line may run past the cap by up to one 2048-byte
  // read.
  EXPECT_LE(line.size(), kReadlineMaxBytes + 2048);

  // A line right at the cap still passes.
  std::string at_cap(kReadlineMaxBytes - 2, 'y');
  socket_.reads = {{at_cap + "\r\n"}};
  // The terminator counts towards the cap: kReadlineMaxBytes - 2 characters plus "\r\n" reach it
  // exactly.
  EXPECT_EQ(readline(7, &line, "\r\n"), static_cast<int>(kReadlineMaxBytes));
}

TEST_F(LineIoTest, WritenRetriesShortAndInterruptedWrites) {
  // Three bytes are accepted, the interrupted call is repeated from the same place, five more go
  // out, and the empty script then takes the last two: 3 + 5 + 2 = 10.
  socket_.write_results = {{"abc"}, {"", EINTR}, {"defgh"}};
  std::string data = "abcdefghij";
  EXPECT_EQ(writen(7, data.data(), static_cast<int>(data.size())), 10);
  EXPECT_EQ(socket_.writes, (std::vector<std::string>{"abc", "defgh", "ij"}));

  socket_.write_results = {{"ab"}, {"", EPIPE}};
  EXPECT_EQ(writen(7, data.data(), 10), -1);
  // Zero bytes count as a failure; retrying would make no progress and could loop forever.
  socket_.write_results = {{""}};  // a write of 0 bytes
  EXPECT_EQ(writen(7, data.data(), 10), -1);
}

TEST(TolmSocketCallsTest, UnregisteredCallsFailWithEnosys) {
  char buffer[4];
  // Cleared before the call, so that ENOSYS can only come from the call under test.
  errno = 0;
  EXPECT_EQ(tolm_read(3, buffer, 4), -1);
  EXPECT_EQ(errno, ENOSYS);
  errno = 0;
  EXPECT_EQ(tolm_socket(2, 1, 0), -1);
  EXPECT_EQ(errno, ENOSYS);
  std::string line;
  EXPECT_EQ(readline(3, &line, "\n"), -1);
  EXPECT_EQ(writen(3, "x", 1), -1);
  // A table with holes keeps failing for the missing calls.
  oxa::TolmSocketCalls partial{};
  // Only close is filled in; the other pointers are null from the value initialization and must be
  // treated like unregistered calls.
  partial.close = [](int) { return 0; };
  oxa::RegisterTolmSocketCalls(&partial);
  EXPECT_EQ(tolm_close(3), 0);
  errno = 0;
  EXPECT_EQ(tolm_connect(3, nullptr, 16), -1);
  EXPECT_EQ(errno, ENOSYS);
  oxa::RegisterTolmSocketCalls(nullptr);
}

TEST(NamedThreadLoopTest, RunsTasksOnANamedThread) {
  base::MessageLoop* loop = CreateNamedThreadLoop("unit_named_loop");
  ASSERT_NE(loop, nullptr);
  EXPECT_EQ(loop->thread_name(), "unit_named_loop");
  base::WaitableEvent ran;
  bool on_loop = false;
  loop->PostTask(FROM_HERE, base::BindOnce([](base::WaitableEvent* done, bool* flag,
                                               base::MessageLoop* expected) {
                   *flag = base::MessageLoop::current() == expected;
                   // Signalled after the flag is written, so the waiting thread reads the finished
                   // result.
                   done->Signal();
                 }, &ran, &on_loop, loop));
  ASSERT_TRUE(ran.TimedWait(base::TimeDelta::FromSeconds(10)));
  EXPECT_TRUE(on_loop);
}

TEST(TestHooksTest, L2DataTestEndLogsEveryChangeAndTestHostIdIsTwo) {
  oxa_test::LogCapture capture;
  oxa::ParameterItem::handlerParameterChange("test", "L2DataTestEnd", "0");
  oxa::ParameterItem::handlerParameterChange("test", "L2DataTestEnd", "5");
  // Both calls log, the one with "0" included, so the hook runs for each change whatever the
  // value.
  EXPECT_EQ(capture.Count("L2_data_tpt_test_end"), 2);
  EXPECT_EQ(GetTestHostId(), "0.0.0.2");
  EXPECT_EQ(ntohl(IpStringToAddr(GetTestHostId())), 2u);
}

}  // namespace
