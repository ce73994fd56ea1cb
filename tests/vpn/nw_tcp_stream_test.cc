// The connection layer's stream buffer and scanner: the growth and shrink
// figures, each delivery rule, and random scripts against a string model.
#include <cerrno>
#include <random>
#include <string>

#include "gtest/gtest.h"
#include "engine/util/tolm_socket_calls.h"
#include "vpn/connection/nw_tcp_log.h"
#include "vpn/connection/nw_tcp_stream_buffer.h"
#include "vpn/connection/nw_tcp_stream_scanner.h"
#include "vpn/stream_scanner_model.h"

namespace net {
namespace {

// One scripted socket: recv hands out |incoming| and then EAGAIN (or the end
// of stream); send takes up to |send_budget| bytes and then gives EAGAIN.
struct ScriptedSocket {
  std::string incoming;
  // Looked at only once |incoming| is empty, so queued bytes are handed out before recv reports
  // the end with 0.
  bool end_after = false;
  std::string sent;
  // Counts down across sends. At its starting value of 0, each send fails with EAGAIN until a test
  // grants a budget.
  size_t send_budget = 0;
};
// The socket callbacks in SetUp are lambdas without captures, so this global is their way to the
// running test's socket.
ScriptedSocket* g_socket = nullptr;

class StreamBufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_socket = &socket_;
    oxa::TolmSocketCalls calls{};
    calls.recv = [](int, void* buffer, int length, int) -> int {
      if (g_socket->incoming.empty()) {
        if (g_socket->end_after) return 0;
        errno = EAGAIN;
        return -1;
      }
      // A request shorter than |incoming| takes the front part and leaves the rest for the next
      // call, so one script can span several reads.
      const size_t n = std::min<size_t>(length, g_socket->incoming.size());
      memcpy(buffer, g_socket->incoming.data(), n);
      g_socket->incoming.erase(0, n);
      return static_cast<int>(n);
    };
    calls.send = [](int, const void* data, int length, int) -> int {
      const size_t n = std::min<size_t>(length, g_socket->send_budget);
      if (n == 0) {
        errno = EAGAIN;
        return -1;
      }
      g_socket->sent.append(static_cast<const char*>(data), n);
      g_socket->send_budget -= n;
      return static_cast<int>(n);
    };
    oxa::RegisterTolmSocketCalls(&calls);
  }
  // The call table goes first and the pointer second, so a callback can't run while |g_socket| is
  // null.
  void TearDown() override {
    oxa::RegisterTolmSocketCalls(nullptr);
    g_socket = nullptr;
  }
  ScriptedSocket socket_;
};

// Ten bytes in a full capacity of 10 need room for 20, which is also the double. Reading
// everything out afterwards empties the buffer but gives no storage back, so the capacity stays at
// 20.
TEST_F(StreamBufferTest, GrowthCompactsAndAtLeastDoubles) {
  NWTCPStreamBuffer buffer;
  buffer.Append("0123456789", 10);
  EXPECT_EQ(buffer.capacity(), 10u);
  buffer.Append("abcdefghij", 10);
  EXPECT_EQ(buffer.capacity(), 20u);
  EXPECT_EQ(buffer.RetrieveAsString(5), "01234");
  EXPECT_EQ(buffer.RetrieveAllAsString(), "56789abcdefghij");
  EXPECT_EQ(buffer.size(), 0u);
  EXPECT_EQ(buffer.capacity(), 20u);
}

// One call drains the socket until EAGAIN, which counts as success. The capacity ends at 65536,
// the power of two above 40000, and not at the exact size.
TEST_F(StreamBufferTest, ReadingFromTheSocketReservesThenDoubles) {
  socket_.incoming = std::string(40000, 'x');
  NWTCPStreamBuffer buffer;
  EXPECT_TRUE(buffer.DirectAppendFromFd(7));
  EXPECT_EQ(buffer.size(), 40000u);
  EXPECT_EQ(buffer.capacity(), 65536u);

  socket_.end_after = true;
  EXPECT_FALSE(buffer.DirectAppendFromFd(7)) << "end of stream";
  EXPECT_EQ(buffer.size(), 40000u) << "contents stay";
}

TEST_F(StreamBufferTest, SendingTidiesTheStorage) {
  NWTCPStreamBuffer all;
  all.Append(std::string(3000, 'a').data(), 3000);
  // The budget is far above 3000, so everything leaves in one call: both offsets return to 0 and
  // the capacity is kept.
  socket_.send_budget = 1 << 20;
  EXPECT_TRUE(all.DirectRetrieveToFd(7, 0));
  EXPECT_EQ(all.read_offset(), 0u);
  EXPECT_EQ(all.write_offset(), 0u);
  EXPECT_EQ(all.capacity(), 3000u);

  // 100 bytes left by EAGAIN, with a free tail of 1000: shrink to 100.
  NWTCPStreamBuffer part;
  part.Expand(1500);
  std::string data(500, 'b');
  // Index 400 is the first byte the budget won't cover. The marker makes the remainder start with
  // 'c', so a cut that is off by one shows.
  data[400] = 'c';
  part.Append(data.data(), data.size());
  // The first half left 3000 bytes in |sent|; without the clear, the comparison below would
  // include them.
  socket_.sent.clear();
  socket_.send_budget = 400;
  EXPECT_TRUE(part.DirectRetrieveToFd(7, 0));
  EXPECT_EQ(socket_.sent, data.substr(0, 400));
  EXPECT_EQ(part.capacity(), 100u);
  EXPECT_EQ(part.RetrieveAllAsString(), data.substr(400));
}

TEST(StreamScannerTest, DeliveryRules) {
  // GetAllDataWithoutScan: 300000 pending and 100000 buffered give the
  // 300000 pending first, then 20000 from the buffer; 80000 stay.
  {
    NWTCPStreamBuffer buffer;
    NWTCPStreamScanner scanner;
    std::string pending(300000, 'p');
    buffer.Append(pending.data(), pending.size());
    // "zz" never occurs in the run of 'p', so the failed scan moves all 300000 bytes out of the
    // buffer into pending.
    scanner.SetScanPattern("zz", true);
    std::string out;
    EXPECT_FALSE(scanner.ScanBufferForData(buffer, &out));
    EXPECT_EQ(scanner.pending_size(), 300000u);
    std::string more(100000, 'q');
    buffer.Append(more.data(), more.size());
    // Delivery is capped at 320000 bytes, the read maximum that the last test puts back: 300000
    // pending plus 20000 buffered.
    scanner.SetByPassScanner();
    ASSERT_TRUE(scanner.ScanBufferForData(buffer, &out));
    EXPECT_EQ(out, pending + std::string(20000, 'q'));
    EXPECT_EQ(buffer.size(), 80000u);
  }
  // ScanLength 10 with 4 pending and 5 buffered: nothing moves.
  {
    NWTCPStreamBuffer buffer;
    NWTCPStreamScanner scanner;
    buffer.Append("abcdef", 6);
    // Delivering 2 of 6 bytes is how the 4 pending bytes arise: the scan takes the whole buffer
    // and keeps what it didn't deliver.
    scanner.SetScanLength(2);
    std::string out;
    ASSERT_TRUE(scanner.ScanBufferForData(buffer, &out));
    EXPECT_EQ(out, "ab");
    EXPECT_EQ(scanner.pending_size(), 4u);
    buffer.Append("ghijk", 5);
    // 4 + 5 = 9 is one short of 10. Unlike a failed pattern scan, a failed length scan leaves the
    // buffered bytes where they are.
    scanner.SetScanLength(10);
    EXPECT_FALSE(scanner.ScanBufferForData(buffer, &out));
    EXPECT_EQ(scanner.pending_size(), 4u);
    EXPECT_EQ(buffer.size(), 5u);
  }
  struct Case {
    const char* name;
    std::string bytes;
    int kind;  // 0 pattern, 1 pattern with limit
    std::string pattern;
    // Used by kind 1 only; the rows of kind 0 carry 0.
    size_t limit;
    bool include;
    bool delivered;
    std::string out;
    size_t left;  // pending + buffered afterwards
  };
  // An excluded pattern stays in the stream, so "ab\r\ncd" leaves 4 bytes. The limit counts
  // delivered bytes, an included pattern among them: six 'a' plus CRLF make exactly 8, while with
  // seven the cut falls between CR and LF. With fewer bytes than the limit and no match, nothing
  // is delivered.
  const Case cases[] = {
      {"until CRLF", "ab\r\ncd", 0, "\r\n", 0, false, true, "ab", 4},
      {"to CRLF", "ab\r\ncd", 0, "\r\n", 0, true, true, "ab\r\n", 2},
      {"pattern at 0, excluded", "\r\nab", 0, "\r\n", 0, false, true, "", 4},
      {"empty pattern", "abc", 0, "", 0, false, true, "", 3},
      {"limit 8, pattern ends at 8", "aaaaaa\r\nbb", 1, "\r\n", 8, true, true, "aaaaaa\r\n", 2},
      {"limit 8, pattern ends at 9", "aaaaaaa\r\nb", 1, "\r\n", 8, true, true, "aaaaaaa\r", 2},
      {"limit 8, pattern at 7 short", "aaaaaaa\r", 1, "\r\nx", 8, true, true, "aaaaaaa\r", 0},
      {"limit, pattern absent, short", "abc", 1, "zz", 8, true, false, "", 3},
      {"limit, pattern absent, long", "abcdefghij", 1, "zz", 8, false, true, "abcdefgh", 2},
      {"limit excluded, pattern starts at 8", "aaaaaaaa\r\n", 1, "\r\n", 8, false, true,
       "aaaaaaaa", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a new buffer and scanner, since pending bytes would otherwise carry over into
    // the next row.
    NWTCPStreamBuffer buffer;
    NWTCPStreamScanner scanner;
    buffer.Append(c.bytes.data(), c.bytes.size());
    if (c.kind == 0) {
      scanner.SetScanPattern(c.pattern, c.include);
    } else {
      scanner.SetScanPatternWithLengthLimit(c.pattern, c.limit, c.include);
    }
    std::string out;
    EXPECT_EQ(scanner.ScanBufferForData(buffer, &out), c.delivered);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(scanner.pending_size() + buffer.size(), c.left);
  }
}

TEST(StreamScannerTest, NewTargetWhileScanningIsFatal) {
  NWTCPStreamBuffer buffer;
  NWTCPStreamScanner scanner;
  // The empty buffer can't satisfy a length of 4, so the scan stays unfinished and its target is
  // still in force. The death checks run in a child process and leave this scanner unchanged.
  scanner.SetScanLength(4);
  std::string out;
  ASSERT_FALSE(scanner.ScanBufferForData(buffer, &out));
  EXPECT_DEATH(scanner.SetScanLength(2), "Cannot re-set scanner before finish");
  NWTCPStreamScanner none;
  EXPECT_DEATH(none.ScanBufferForData(buffer, &out), "Haven't Set Scan target");
}

TEST(StreamScannerTest, RandomScriptsMatchTheStringModel) {
  // A fixed seed makes the scripts the same on each execution, so the limit and run in a failure
  // message are enough to find the script again.
  std::mt19937 random(20261228);
  // 320000 is far above the 2000 bytes of a script, whereas 5 makes the read maximum cut in on
  // short deliveries.
  for (int limit : {320000, 5}) {
    oxa::param::nwtcp_ios_nw_read_max_len().set_value(limit);
    for (int run = 0; run < 300; ++run) {
      std::vector<uint8_t> script(2000);
      for (auto& b : script) b = static_cast<uint8_t>(random());
      std::string failure;
      ASSERT_TRUE(testing_model::RunScannerScript(script.data(), script.size(), &failure))
          << "limit " << limit << " run " << run << ": " << failure;
    }
  }
  // DeliveryRules counts on this value, so it is put back for whatever runs later in the process.
  oxa::param::nwtcp_ios_nw_read_max_len().set_value(320000);
}

}  // namespace
}  // namespace net
