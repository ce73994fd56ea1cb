/*
 * Checks that udpSequence cuts a byte stream, handed over in blocks of arbitrary size, back into
 * framed records. Streams are built with AppendFramedRecord, or by hand where the head must be
 * wrong; blocks go in through put_data_in, and doParse is called to take records out. Finished
 * packets arrive at a sink that copies them for comparison once the stream has been fed. The tests
 * also watch the sequence's counters and its log lines, so that leftover bytes and dropped data
 * show.
 */
#include "tolm/udp_sequence.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quic/core/framed_record.h"
#include "quic/core/log_capture.h"
#include "transport/ryl_quic_socket_system.h"

namespace net {
namespace {

constexpr uint64_t kConnectionId = 0x1234000000000000ull;
constexpr uint32_t kStreamId = 4;

struct Delivered {
  uint32_t stream_id;
  std::string header;
  std::string payload;
  int32_t seq;
  uint16_t framed_length;
};

class RecordingSink : public UdpPacketSinkIf {
 public:
  void AcceptParsedPacket(uint32_t stream_id, std::unique_ptr<udpPacket> packet) override {
    // A failed ASSERT returns from this method only, so the packet is not recorded and the test's
    // later count check fails too.
    ASSERT_EQ(packet->payload, packet->data);
    // Copies are taken because the packet is destroyed on return. The explicit lengths keep zero
    // bytes, which both head and payload may hold.
    delivered.push_back({stream_id, std::string(packet->header, UDP_PACKET_HEADSIZE),
                         std::string(packet->payload, packet->length), packet->seq,
                         packet->framed_length});
  }
  std::vector<Delivered> delivered;
};

// Bytes step by 7 and wrap at 256: seed 1 gives 1, 8, 15. As 7 is odd, the pattern repeats only
// after 256 bytes, so lost or shifted bytes show in a comparison.
std::string Payload(size_t length, char seed) {
  std::string payload(length, '\0');
  for (size_t i = 0; i < length; ++i) payload[i] = static_cast<char>(seed + i * 7);
  return payload;
}

std::string Record(const std::string& payload, uint32_t sequence) {
  std::string out;
  // EXPECT, not ASSERT: a fatal check cannot be used in a function that returns a value.
  EXPECT_TRUE(AppendFramedRecord(payload, sequence, &out));
  return out;
}

// A head as a faulty or hostile writer may send it.
std::string RawHead(uint16_t total, uint16_t check, uint32_t sequence) {
  std::string head(UDP_PACKET_HEADSIZE, '\0');
  // Each field goes low byte first, whatever the machine's byte order: a total of 2913 (0x0B61)
  // becomes 61 0B.
  const uint8_t bytes[] = {static_cast<uint8_t>(total),       static_cast<uint8_t>(total >> 8),
                           static_cast<uint8_t>(check),       static_cast<uint8_t>(check >> 8),
                           static_cast<uint8_t>(sequence),    static_cast<uint8_t>(sequence >> 8),
                           static_cast<uint8_t>(sequence >> 16), static_cast<uint8_t>(sequence >> 24)};
  memcpy(head.data(), bytes, sizeof(bytes));
  return head;
}

size_t CountLines(const test::ScopedLogCapture& log, const std::string& text) {
  size_t count = 0;
  // Adds one per matching line, even if the text occurs in it twice.
  for (const std::string& line : log.Lines()) count += line.find(text) != std::string::npos;
  return count;
}

struct ParseCase {
  const char* name;
  std::string stream;
  // Block sizes the stream is read in; the last block takes the rest.
  std::vector<size_t> cuts;
  std::vector<std::string> payloads;
  std::vector<int32_t> sequences;
  // Serves twice: as the number of kError results and as the number of parse-error log lines.
  size_t errors;
  size_t gap_lines;
};

// Feeds the blocks one by one, parsing after each as a reader does, and
// checks that nothing is buffered past what the stream holds.
TEST(UdpSequenceTest, CutsStreamsBackIntoRecords) {
  const std::string a = Payload(1000, 1), b = Payload(2000, 2), c = Payload(10, 3);
  // The largest payload accepted: with its 8-byte head it totals 2912, and the case with 2913
  // below must fail.
  const std::string full = Payload(2904, 4);
  const std::string bad_tail = Payload(40, 5);
  // The first stream is 1008 + 2008 = 3016 bytes, so two cuts of 1500 leave a third block of 16.
  // In the last case the cut at 48 ends the block right after the bad head and its 40 bytes; the
  // good record must start in a new block, because an error drops everything buffered.
  std::vector<ParseCase> cases = {
      {"two records across three 1500-byte blocks", Record(a, 1) + Record(b, 2), {1500, 1500},
       {a, b}, {1, 2}, 0, 0},
      {"head split 3 + 5", Record(c, 1), {3, 5}, {c}, {1}, 0, 0},
      {"record spanning many small blocks", Record(full, 9), std::vector<size_t>(29, 100),
       {full}, {9}, 0, 0},
      {"total length 8 delivered empty", Record("", 1) + Record(c, 2), {}, {"", c}, {1, 2}, 0,
       0},
      {"sequences 1, 2, 4", Record(c, 1) + Record(c, 2) + Record(c, 4), {}, {c, c, c},
       {1, 2, 4}, 0, 1},
      {"payload of exactly 2904 bytes", Record(full, 1), {1500}, {full}, {1}, 0, 0},
      {"bad check word", RawHead(48, 0xABCE, 1) + bad_tail, {}, {}, {}, 1, 0},
      {"total length 4", RawHead(4, kFramedRecordCheckWord, 1) + bad_tail, {}, {}, {}, 1, 0},
      {"total length 2913", RawHead(2913, kFramedRecordCheckWord, 1) + Payload(2905, 6), {}, {},
       {}, 1, 0},
      {"good record after a framing error in a later block",
       RawHead(4, kFramedRecordCheckWord, 1) + bad_tail + Record(c, 2), {48}, {c}, {2}, 1, 0},
  };

  for (const ParseCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    test::ScopedLogCapture log;
    RecordingSink sink;
    udpSequence sequence(RYL_FGW, kStreamId, &sink);
    size_t errors = 0;
    size_t offset = 0;
    for (size_t i = 0; offset < tc.stream.size(); ++i) {
      size_t length = i < tc.cuts.size() ? tc.cuts[i] : tc.stream.size() - offset;
      // Clips a cut that reaches past the stream's end.
      length = std::min(length, tc.stream.size() - offset);
      // Exactly the block's bytes, so ASan sees any read past it.
      auto block = std::make_unique<char[]>(length);
      memcpy(block.get(), tc.stream.data() + offset, length);
      sequence.put_data_in(std::move(block), length);
      offset += length;
      // One block may complete several records, so parsing goes on until no packet comes. An error
      // also ends the loop, and the same sequence object must then accept the next block.
      for (;;) {
        UdpParseResult result = sequence.doParse(kConnectionId);
        if (result == UdpParseResult::kError) {
          ++errors;
          EXPECT_EQ(0u, sequence.buffered_bytes());
          EXPECT_EQ(0u, sequence.block_count());
          EXPECT_FALSE(sequence.packet_in_progress());
        }
        if (result != UdpParseResult::kPacket) break;
      }
    }
    EXPECT_EQ(tc.errors, errors);
    EXPECT_EQ(tc.errors, CountLines(log, "connection L2UDP packet parse error,drop data connectionId=" +
                                             std::to_string(kConnectionId)));
    // The text names the jump from 2 to 4 only; it says nothing about other first numbers, such as
    // the stream that starts at 9. The record after the gap is still delivered.
    EXPECT_EQ(tc.gap_lines, CountLines(log, "last_packet_seq_debug_ =2 seq in packet :4"));
    // Fatal, because the loop below indexes the delivered records by the expected count.
    ASSERT_EQ(tc.payloads.size(), sink.delivered.size());
    for (size_t i = 0; i < tc.payloads.size(); ++i) {
      const Delivered& got = sink.delivered[i];
      EXPECT_EQ(kStreamId, got.stream_id);
      EXPECT_EQ(tc.payloads[i], got.payload) << "record " << i;
      EXPECT_EQ(tc.sequences[i], got.seq);
      // The framed length counts the head: a payload of 10 gives 18.
      EXPECT_EQ(tc.payloads[i].size() + UDP_PACKET_HEADSIZE, got.framed_length);
      // The head is kept as received, so a forwarder sends the record whole.
      EXPECT_EQ(Record(tc.payloads[i], static_cast<uint32_t>(tc.sequences[i])).substr(0, 8),
                got.header);
    }
    EXPECT_EQ(0u, sequence.buffered_bytes());
    EXPECT_EQ(0u, sequence.block_count());
    EXPECT_FALSE(sequence.packet_in_progress());
  }
}

TEST(UdpSequenceTest, WaitsForTheRestOfAHeadAndOfAPayload) {
  RecordingSink sink;
  udpSequence sequence(UE_MODE, 8, &sink);
  // 8 head bytes and 10 payload bytes, fed below as 3 + 9 + 6.
  const std::string record = Record(Payload(10, 7), 1);
  EXPECT_EQ(UdpParseResult::kNeedMore, sequence.doParse(kConnectionId));

  auto feed = [&](size_t from, size_t length) {
    auto block = std::make_unique<char[]>(length);
    memcpy(block.get(), record.data() + from, length);
    sequence.put_data_in(std::move(block), length);
  };
  feed(0, 3);
  EXPECT_EQ(UdpParseResult::kNeedMore, sequence.doParse(kConnectionId));
  // Three bytes are no full head, so they stay buffered and no packet is begun.
  EXPECT_FALSE(sequence.packet_in_progress());
  EXPECT_EQ(3u, sequence.buffered_bytes());
  feed(3, 9);
  EXPECT_EQ(UdpParseResult::kNeedMore, sequence.doParse(kConnectionId));
  // Twelve bytes are the head and 4 payload bytes. The packet is begun and has taken them over,
  // which leaves no block behind.
  EXPECT_TRUE(sequence.packet_in_progress());
  EXPECT_EQ(0u, sequence.block_count());
  EXPECT_TRUE(sink.delivered.empty());
  feed(12, 6);
  EXPECT_EQ(UdpParseResult::kPacket, sequence.doParse(kConnectionId));
  ASSERT_EQ(1u, sink.delivered.size());
  EXPECT_EQ(8u, sink.delivered[0].stream_id);
  EXPECT_EQ(Payload(10, 7), sink.delivered[0].payload);
  EXPECT_EQ(UdpParseResult::kNeedMore, sequence.doParse(kConnectionId));
}

}  // namespace
}  // namespace net
